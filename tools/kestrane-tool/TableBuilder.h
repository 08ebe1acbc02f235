// The release table mkpatch writes beside every patch: built from the
// previous revision's table and the new tree, so that OLD's files need not
// be read once a table exists.
#pragma once

#include "updater/ReleaseTable.h"
#include "zip/ZipArchive.h"

#include <optional>
#include <string>

// The table of the highest revision below revision in SERVER/tables, if any.
std::optional<CReleaseTable> LoadPreviousTable(const std::string& server, uint32_t revision);

// The SHA-256 of an entry's content, read through the zip layer.
nym::Sha256Digest Sha256Entry(CZipArchive& zip, uint16_t index, std::vector<char>& buffer);

// Gives every item that no archive carries to the full archive fullName.
void CarryRestIn(CReleaseTable& table, const std::string& fullName);

// Writes SERVER/tables/N.txt atomically.
void WriteReleaseTable(const std::string& server, const CReleaseTable& table);
