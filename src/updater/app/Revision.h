// The installed revision (updater.revision.txt).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The revision text's value: leading blanks, "+", digits; 0 without digits.
// Revisions are unsigned 32-bit: a larger number reads as the largest.
uint32_t ParseRevision(const std::string& text);

// The check number of a revision file holding a negative number.
constexpr int kNegativeRevision = 19;

struct RevisionFailure {
    int number;                           // 14, 23, 33, 41, kNegativeRevision
    std::optional<std::string> fileError; // the platform's message, shown first
};

std::optional<RevisionFailure> ReadRevisionFile(const std::string& path, uint32_t* revision);
std::optional<RevisionFailure> WriteRevisionFile(const std::string& path, uint32_t revision);

// The installation folder's file; a failure (a negative revision too) shows
// its message and ends the process.
uint32_t ReadRevision();
void WriteRevision(uint32_t revision);
