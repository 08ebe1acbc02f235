// The publisher's side of signed releases: secret keys from files (with the
// password from KESTRANE_KEY_PASSWORD or a prompt) and the signed release
// manifest of a server folder.
#pragma once

#include "updater/formats/Minisign.h"

#include <memory>
#include <string>
#include <vector>

// Every key a command signs with, in the order given: the first one's
// signature goes where launchers that know a single key look.
using SecretKeys = std::vector<std::unique_ptr<nymSign::CSecretKey>>;

// Loads secret key files, each once per command: a password-protected key
// costs its whole key derivation every time. Prints why on failure.
bool LoadSecretKeys(const std::vector<std::string>& paths, SecretKeys* keys);

// Writes FILE.minisig (the first key) and FILE.KEYID.minisig (each further
// key) beside the file: the prehashed form, with minisign's trusted comment.
// Signature files of other keys left from an earlier signing go, so that
// none stays beside a file it no longer matches. Gives the files written,
// in the order of the keys.
std::vector<std::string> SignFile(const std::string& path, const SecretKeys& keys);

// Writes the release manifest of the server folder it lies in (the three
// lists and every patch file they name, the release tables and the deltas, each with
// the size and SHA-256 it has in the folder now; the next serial; an expiry
// so many days ahead; the product line given, else the old manifest's) and
// signs it. Refuses, writing nothing and saying why,
// when a file it would name is missing or the old manifest cannot be read.
bool WriteReleaseManifest(const std::string& manifestPath, const SecretKeys& keys,
                          double expiresDays, const std::string& product = {});
// The same checks without writing: commands ask before they change anything
// or ask for a password. Files the command is about to write are coming.
bool CanWriteReleaseManifest(const std::string& manifestPath,
                             const std::vector<std::string>& coming = {});

// The value of "--expires DAYS" (above 0, at most 3650); 30 days when not
// given. A refused value is told with its reason on standard error.
bool ReadExpiryDays(const std::string& text, bool given, double* days);
