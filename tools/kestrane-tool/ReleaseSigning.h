// The publisher's side of signed releases: secret keys from files (with the
// password from KESTRANE_KEY_PASSWORD or a prompt) and the signed release
// manifest of a server folder.
#pragma once

#include "updater/formats/Minisign.h"

#include <string>

// Loads a secret key file; prints why on failure.
bool LoadSecretKey(const std::string& path, nymSign::CSecretKey* key);

// Writes FILE.minisig beside the file: the prehashed form, with minisign's
// trusted comment.
bool SignFile(const std::string& path, const nymSign::CSecretKey& key);

// Writes the release manifest of a server folder (the three lists and every
// patch file they name, with the next serial and an expiry so many days
// ahead) and signs it. The product line is the one given, else the old
// manifest's.
bool WriteReleaseManifest(const std::string& serverFolder, const nymSign::CSecretKey& key,
                          double expiresDays, const std::string& product = {});

// The value of "--expires DAYS"; 30 days when not given.
bool ReadExpiryDays(const std::string& text, double* days);
