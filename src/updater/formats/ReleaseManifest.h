// The release manifest: the publisher's signed statement of what a patch
// server offers. Plain text, one item a line, so that a person can read and
// diff it:
//
//   kestrane-release 1
//   serial 7
//   expires 2027-01-12T10:00:00Z
//   product kestrane-live            (optional: whose release this is)
//   file revisions_v2.txt 24 <SHA-256, 64 hex digits>
//   file 1234.zip 5120 <SHA-256>
//   file lists/<SHA-256>.txt 24 <SHA-256>   (a list's bytes under their content name)
//
// Lines starting with "#" and empty lines are ignored; anything else that is
// not one of these lines makes the manifest invalid.
#pragma once

#include "platform/Crypto.h"
#include "updater/formats/FileNames.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ReleaseFile {
    uint64_t size = 0;
    nym::Sha256Digest sha256{};
};

struct CReleaseManifest {
    uint64_t serial = 0;
    int64_t expires = 0; // seconds since 1970 UTC
    std::string product; // empty: the manifest names none
    std::map<std::string, ReleaseFile> files;

    static std::optional<CReleaseManifest> Parse(const std::string& text);
    // The serial grows by one; false when it would pass the largest that a
    // manifest can carry (19 digits).
    bool NextSerial();
    std::string Text() const;
    const ReleaseFile* Find(const std::string& name) const;
    // The content name ("lists/<SHA-256>.txt") under which the manifest
    // names the very bytes it names as name; nullopt when it names none (a
    // manifest from an older tool, or not a list).
    std::optional<std::string> ContentName(const std::string& name) const;
};

// The item lines of a plain signed text: line ends removed, empty lines and
// "#" comments skipped, the first line checked against header. False when
// the header is wrong or missing, or item refuses a line.
bool ReadItemLines(const std::string& text, const char* header,
                   const std::function<bool(const std::string&)>& item);
// Splits off count words separated by single spaces; *rest is what follows,
// a name that may hold spaces (false when it is empty).
bool SplitItemWords(const std::string& line, size_t count, std::vector<std::string>* words,
                    std::string* rest);
// Digits only, at most 19 of them (the number fields of the signed texts).
bool ReadUnsignedDecimal(const std::string& text, uint64_t* out);

// "2027-01-12T10:00:00Z" and back.
std::string FormatUtc(int64_t seconds);
bool ParseUtc(const std::string& text, int64_t* seconds);
