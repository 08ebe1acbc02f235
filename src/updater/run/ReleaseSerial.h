// The highest release serial this installation has accepted, kept per
// installation folder and release key under the product's registry key, so
// that an older release served later is refused and a new key after a leak
// starts afresh. A copy lies in the installation (updater.serial.txt), so
// that losing the registry store (a new account, a deleted ~/.config) does
// not let older releases in again; the higher of the two counts.
#pragma once

#include "updater/formats/Minisign.h"

#include <cstdint>
#include <optional>
#include <string>

// The accepted serial (0 when none was kept). Nullopt when a kept value is
// no serial (a sign, letters, more than 64 bits): *where then names the file
// and the line, for the message that says how to reset it.
std::optional<uint64_t> AcceptedSerial(const nymSign::KeyId& key, std::string* where);
// False when it could be stored in neither place.
bool StoreAcceptedSerial(const nymSign::KeyId& key, uint64_t serial);
