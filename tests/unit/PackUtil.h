// What a pack archive holds for the game: its entries that count, by
// normalised name, read through the game's own reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kxtest {

std::map<std::string, std::string> PackLive(const std::string& path);
// The same as one text ("name=data;" in name order), or "<not a pack archive>".
std::string PackLiveText(const std::string& path);
// Patches 32-bit fields of every local, central and data descriptor record
// of an archive: localAt is the field's offset in the local header (the
// central record's is 2 more, the descriptor's 10 less).
void PatchRecords(const std::string& path, int localAt, uint32_t (*change)(uint32_t));

} // namespace kxtest
