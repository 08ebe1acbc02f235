// Integer values from an initialisation file.
#pragma once

#include <string>

namespace nym {

// The integer of key in [section] of the file; 0 when the file, the section
// or the key is missing or the value has no leading digits.
int GetPrivateProfileInt(const std::string& section, const std::string& key,
                         const std::string& path);

} // namespace nym
