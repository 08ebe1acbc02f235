// Pack archives through the zip layer: opening with their password and
// deciphered names, creating them as rebuilds do, and finding the entries
// that count.
#pragma once

#include "zip/ZipArchive.h"

#include <string>
#include <vector>

namespace nymfile {

// Opens an existing pack archive (read-write, or read-only) with names kept
// raw and deciphered for lookup.
void OpenPackArchive(CZipArchive& zip, const std::string& path, bool readOnly);
// Creates a new, empty pack archive with the enciphered "0" comment.
void CreatePackArchive(CZipArchive& zip, const std::string& path);
// A header for a new entry named name (enciphered, raw).
CZipFileHeader NewPackEntryHeader(const std::string& name, time_t modified);
// Indexes of the entries that count, in directory order: of several entries
// with one normalised name, the last; folder entries are left out.
std::vector<uint16_t> LiveEntries(const CZipArchive& zip);
// The deciphered name of an entry (after OpenPackArchive).
std::string EntryName(const CZipArchive& zip, uint16_t index);

} // namespace nymfile
