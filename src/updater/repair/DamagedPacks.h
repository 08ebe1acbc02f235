// The list of damaged pack archives: an update that fails on a damaged
// installed pack archive records it, and the next start repairs the
// recorded archives before it applies anything. One relative name a line.
#pragma once

#include <set>
#include <string>

// Adds packPath (made relative to root) to the list at listPath; a list
// that cannot be written is left as it was.
void RecordDamagedPack(const std::string& listPath, const std::string& root,
                       const std::string& packPath);
// The recorded names in lower case; empty when there is no list.
std::set<std::string> ReadDamagedPacks(const std::string& listPath);
