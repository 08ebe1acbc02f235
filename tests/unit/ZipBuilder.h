// Writes small zip archives byte by byte, so that tests can lay out exactly
// the records a case needs (also broken ones).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxtest {

struct BuiltEntry {
    std::string name;
    std::string data;     // stored as given (method 0 unless deflate is set)
    bool deflate = false; // compress data with raw deflate
    std::string stream;   // with deflate, when set: the stored stream instead of data's
    uint16_t flags = 0;
    uint16_t madeBy = 20;
    uint32_t externalAttr = 0;
    uint16_t time = 0x6000;  // 12:00:00
    uint16_t date = 0x5a43;  // 2025-02-03
    bool descriptor = false; // write a data descriptor (sets flag bit 3)
    bool descriptorSignature = true;
    // Overrides of what the records say; -1 keeps the true value.
    int64_t crc = -1, comprSize = -1, uncomprSize = -1, localComprSize = -1;
    uint32_t descriptorCrcXor = 0;
    std::string password; // traditional encryption of the data when not empty
    std::string extra;    // the extra field, in the local and the central record
};

struct BuiltArchive {
    BuiltArchive() = default;
    BuiltArchive(std::vector<BuiltEntry> e) : entries(std::move(e)) {}
    std::vector<BuiltEntry> entries;
    std::string comment;
    std::string prefix; // bytes before the archive
    int64_t countOverride = -1;
    int64_t dirSizeOverride = -1;
    int64_t dirOffsetOverride = -1;
    uint16_t thisDisk = 0, diskWithDirectory = 0; // the end record's volume numbers
};

std::string BuildZip(const BuiltArchive& archive);
// A raw deflate stream of data (zlib, level 6).
std::string Deflate(const std::string& data);
uint32_t Crc32(const std::string& data);
// The traditional cipher over bytes, for names and data in tests.
std::string Encrypt(const std::string& password, const std::string& plain);

} // namespace kxtest
