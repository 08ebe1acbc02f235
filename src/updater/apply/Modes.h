// The modes the launcher gives what it writes: its own defaults, never the
// bits an archive entry claims, except whether the file is a program.
#pragma once

#include <string>

class CZipFileHeader;

// Gives file the launcher's default mode: a program when the entry says so
// (a link arrives as a plain file of its text); an entry without a mode
// keeps what replaced, the file it stands in for, was.
void GiveLauncherMode(const std::string& file, const CZipFileHeader& entry,
                      const std::string& replaced);
