// The numbers the tool's options take. Each reader prints why a value is
// refused ("--revision abc: ..."), so that the user sees the reason and not
// only the usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Plain ASCII digits, nothing else (no sign, space or other digits), that
// fit 64 bits; nullopt when the text is not one.
std::optional<uint64_t> ReadWholeNumber(const std::string& text);

// The largest revision the launcher can record: it writes the installed
// revision as a signed 32-bit number.
constexpr uint32_t kMaxRevision = 2147483647u;
// The smallest volume that makes sense: every volume is one more request of
// the launcher, and tiny ones only multiply them.
constexpr uint64_t kMinVolumeSize = 65536;

// "--revision N": 1 to kMaxRevision, written without leading zeros (the
// patch's file name is the number as given).
std::optional<uint32_t> ReadRevisionOption(const std::string& text);
// "--volume-size BYTES": kMinVolumeSize up to the zip format's 4 GiB.
std::optional<uint64_t> ReadVolumeSizeOption(const std::string& text);
// "--port P": 1 to 65535.
std::optional<int> ReadPortOption(const std::string& text);
