// Pack archives in tests: written as the launcher writes them, read as the
// game reads them, and broken on purpose.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kxtest {

// Writes a pack archive (its folder made first) holding the given (name,
// data) entries in order; folderEntry adds the folder entry "kx\folder\" last.
void MakePack(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries,
              bool folderEntry = false);

// What a pack archive holds for the game: its entries that count, by
// normalised name, read through the game's own reader.
std::map<std::string, std::string> PackLive(const std::string& path);
// The same as one text ("name=data;" in name order), or "<not a pack archive>".
std::string PackLiveText(const std::string& path);
// Patches 32-bit fields of every local, central and data descriptor record
// of an archive: localAt is the field's offset in the local header (the
// central record's is 2 more, the descriptor's 10 less).
void PatchRecords(const std::string& path, int localAt, uint32_t (*change)(uint32_t));

} // namespace kxtest
