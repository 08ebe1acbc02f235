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

// The smallest volume that makes sense: every volume is one more request of
// the launcher, and tiny ones only multiply them.
constexpr uint64_t kMinVolumeSize = 65536;

// A revision number as the lists take it (ParseRevisionNumber: 1 to
// kLargestRevision, no leading zeros, as the patch's file name is the number
// as given); option names it in the reason for a refusal.
std::optional<uint32_t> ReadRevisionOption(const std::string& text,
                                           const char* option = "--revision");
// "--volume-size BYTES": kMinVolumeSize up to the zip format's 4 GiB.
std::optional<uint64_t> ReadVolumeSizeOption(const std::string& text);
// "--port P": 1 to 65535.
std::optional<int> ReadPortOption(const std::string& text);
