// The release table mkpatch writes beside every patch: built from the
// previous revision's table and the new tree, so that OLD's files need not
// be read once a table exists.
#pragma once

#include "updater/formats/ReleaseTable.h"
#include "zip/ZipArchive.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The table of the highest revision below revision in SERVER/tables, if any.
std::optional<CReleaseTable> LoadPreviousTable(const std::string& server, uint32_t revision);

// Checks entries of a pack archive on every core and gives the SHA-256 of
// each one's contents by index; a damaged entry raises its cause. Setting
// stop ends it early with an error.
std::map<uint16_t, nym::Sha256Digest> HashEntries(CZipArchive& zip,
                                                  const std::vector<uint16_t>& indexes,
                                                  const std::atomic<bool>* stop = nullptr);

// Gives every item that no archive carries to the full archive fullName.
void CarryRestIn(CReleaseTable& table, const std::string& fullName);

// Writes SERVER/tables/N.txt atomically.
void WriteReleaseTable(const std::string& server, const CReleaseTable& table);
