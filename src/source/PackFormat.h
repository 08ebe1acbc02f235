// The pack archive format (.qar): a zip archive whose entry data and names
// are enciphered with the traditional zip cipher under one fixed password.
#pragma once

#include "platform/Text.h"

#include <string>
#include <string_view>

namespace nymfile {

// The fixed password of every pack archive. It is part of the file format
// (every existing pack archive is enciphered with it), not a secret of ours.
inline constexpr char kPackPassword[] =
    "\x68\x2f\x76\x92\x31\x79\x08\x84\x38\x7a\x6b\x29\xbd\xdd\xba\xea"
    "\x27\x61\x7d\xce\xeb\xac\xea\x55\x13\x26\x7f\x59\x7c\x17\x33\x14"
    "\x6e\x97\x61\x36\x11\x51\x9e\x85\x77\x28\x3c\x81\x3e\xab\x81\x23";
inline constexpr size_t kPackPasswordLength = sizeof kPackPassword - 1;

// Names are enciphered with keys fresh from the password, without a header.
std::string EncipherName(std::string_view plain);
std::string DecipherName(std::string_view stored);
// The form names are compared in: lower case, "/" turned into "\".
std::string NormaliseName(std::string_view name);
// The comment of rebuilt archives: "0", enciphered.
std::string RebuiltComment();
using nym::ToLower;
// The ending that makes a file a pack archive.
inline constexpr char kPackArchiveExtension[] = ".qar";
// A pack archive is a file whose name ends with ".qar", in any case. The
// apply side, optimisation and the patch maker all decide it here.
bool IsPackArchiveName(std::string_view name);

} // namespace nymfile
