// The installed revision (updater.revision.txt).
#pragma once

#include <optional>
#include <string>

// The revision text's value: leading blanks, sign, digits; 0 without digits.
int ParseRevision(const std::string& text);

// The check number of a revision file holding a negative number.
constexpr int kNegativeRevision = 19;

struct RevisionFailure {
    int number;                           // 14, 23, 33, 41, kNegativeRevision
    std::optional<std::string> fileError; // the platform's message, shown first
};

std::optional<RevisionFailure> ReadRevisionFile(const std::string& path, int* revision);
std::optional<RevisionFailure> WriteRevisionFile(const std::string& path, int revision);

// The installation folder's file; a failure (a negative revision too) shows
// its message and ends the process.
int ReadRevision();
void WriteRevision(int revision);
