// Finding the end-of-central-directory record: one search for the zip layer,
// the file library's pack reader and the repair's remote archives, so that
// all of them take the same record of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace ZipEndRecord {

constexpr uint32_t kSignature = 0x06054b50;
constexpr uint32_t kSize = 22;
// The record with the longest comment: how far before a file's end it may start.
constexpr uint32_t kMaxSearch = kSize + 65535;
// What a search through a file reads at once.
constexpr uint32_t kSearchChunk = 32768;

// The record in a buffer holding a file's last bytes: the offset of the
// signature nearest the end that has the whole 22-byte record after it. Four
// signature bytes too near the end to start a record (the end of a comment,
// or of the record's own fields) are passed over.
std::optional<size_t> Find(const unsigned char* tail, size_t size);

// The fields of a record (its kSize bytes, signature first).
struct Fields {
    uint16_t thisDisk = 0;
    uint16_t diskWithDirectory = 0;
    uint16_t diskEntries = 0;
    uint16_t totalEntries = 0;
    uint32_t directorySize = 0;
    uint32_t directoryOffset = 0;
    uint16_t commentSize = 0;
};
Fields Read(const unsigned char* record);

enum class Search { found, absent, unreadable };

// Searches the last min(length, kMaxSearch) bytes of a file backwards, read
// in chunks of kSearchChunk by read (offset, buffer, count; false unless it
// read them all). Each next chunk ends 21 bytes into the one after it, so
// that a record across their border is found whole. found sets *at to the
// record's offset in the file; unreadable means a read failed first.
Search Locate(uint64_t length,
              const std::function<bool(uint64_t offset, unsigned char* out, size_t count)>& read,
              uint64_t* at);

} // namespace ZipEndRecord
