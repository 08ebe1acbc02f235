// The highest release serial this installation has accepted, kept per
// installation folder and release key under the product's registry key, so
// that an older release served later is refused and a new key after a leak
// starts afresh.
#pragma once

#include "updater/formats/Minisign.h"

#include <cstdint>

uint64_t AcceptedSerial(const nymSign::KeyId& key);
// False when it could not be stored.
bool StoreAcceptedSerial(const nymSign::KeyId& key, uint64_t serial);
