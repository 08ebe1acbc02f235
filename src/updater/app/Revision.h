// The installed revision (updater.revision.txt).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The revision text's value: leading blanks, sign, digits; 0 without digits.
// Revisions are unsigned 32-bit: a larger number reads as the largest, and
// a negative one, which launchers that kept revisions signed wrote for those
// above 2147483647, as the revision it stood for.
uint32_t ParseRevision(const std::string& text);

struct RevisionFailure {
    int number;                           // 14, 23, 33, 41
    std::optional<std::string> fileError; // the platform's message, shown first
};

std::optional<RevisionFailure> ReadRevisionFile(const std::string& path, uint32_t* revision);
std::optional<RevisionFailure> WriteRevisionFile(const std::string& path, uint32_t revision);

// The installation folder's file; a failure shows its message and ends the process.
uint32_t ReadRevision();
void WriteRevision(uint32_t revision);
