// What a pack archive holds for the game: its entries that count, by
// normalised name, read through the game's own reader.
#pragma once

#include <map>
#include <string>

namespace kxtest {

std::map<std::string, std::string> PackLive(const std::string& path);
// The same as one text ("name=data;" in name order), or "<not a pack archive>".
std::string PackLiveText(const std::string& path);

} // namespace kxtest
