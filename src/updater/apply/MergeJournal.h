// The journal that makes merging into an installed pack archive restorable.
// Before the first entry is appended, the archive's central directory and end
// record (everything from the directory's start to the end of the file) are
// saved beside it; an interrupted merge is undone by cutting the file at that
// start and writing them back. The cost follows the directory, not the archive.
#pragma once

#include "platform/File.h"

#include <cstdint>
#include <string>
#include <vector>

extern const char kJournalSuffix[];
// Added to a journal that could not be honoured, kept for a look.
extern const char kJournalAsideSuffix[];

std::string JournalPath(const std::string& archivePath);
// The files a journal is written as: the journal, then the name it is
// written under before it is renamed into place (what the staging record
// names before a merge).
std::vector<std::string> JournalFiles(const std::string& archivePath);
// Saves the tail of the archive from directoryStart; the journal appears
// whole or not at all (temporary file, fsync, rename). Throws CFileException.
void WriteMergeJournal(const std::string& archivePath, uint64_t directoryStart);
// Puts the archive back as the journal recorded it and deletes the journal.
// A journal that does not read back whole is deleted (its archive was not
// touched yet). False when the archive could not be restored; *busy tells
// when that is because another process is writing it (its merge is alive).
// Opens the archive as its writers do, taking their lock; false when
// another process holds it (*held stays closed), true otherwise, also when
// it cannot be opened at all.
bool HoldArchive(nym::CFile& held, const std::string& archivePath);
// A journal beside anything but a pack archive is set aside (true).
bool RestoreMergeJournal(const std::string& journalPath, bool* busy = nullptr);
// Moves a journal that cannot be honoured out of the way (NAME.mergejournal
// followed by ".aside"), kept for a look and logged; false when it stays.
bool SetJournalAside(const std::string& journalPath, const char* why);
// Deletes the journal once the merged archive is closed and flushed. Throws
// CFileException when it stays: the next start would undo the merge, so the
// merge is not done.
void DropMergeJournal(const std::string& archivePath);
// Puts back a merge of this archive that a killed process left, if any:
// what a merge or a rebuild does first, since the tool runs them without the
// launcher's start. Throws CFileException (a sharing violation while another
// process writes the archive).
void RestoreLeftMerge(const std::string& archivePath);
