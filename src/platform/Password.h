// Secrets on the publisher's machine: passwords read without echo, key
// files that only their owner can read.
#pragma once

#include <string>

namespace nym {

// Shows the prompt on the terminal and reads one line with echo off; false
// when there is no terminal.
bool ReadPassword(const char* prompt, std::string* password);

// Creates a new file readable by its owner alone; false when it exists
// already or cannot be written.
bool WritePrivateFile(const std::string& path, const std::string& bytes);
// The same for a file that everyone may read (a public key).
bool WriteNewFile(const std::string& path, const std::string& bytes);

} // namespace nym
