/*
 * Prepares the zip layer for pack archives: each opening or creation sets raw-name handling, the
 * fixed password and, for existing archives, deciphered names. Entry names are read back in plain
 * form, and LiveEntries picks the entries that count.
 */
#include "PackArchive.h"

#include "PackFormat.h"

#include <string_view>
#include <unordered_map>

namespace nymfile {

void OpenPackArchive(CZipArchive& zip, const std::string& path, bool readOnly) {
    zip.KeepRawNames();
    zip.Open(path, readOnly ? CZipArchive::zipOpenReadOnly : CZipArchive::zipOpen, 0);
    zip.SetPassword(kPackPassword);
    // Comes after SetPassword, since names are deciphered with the password just set.
    zip.DecryptNames();
}

void CreatePackArchive(CZipArchive& zip, const std::string& path) {
    zip.KeepRawNames();
    zip.Open(path, CZipArchive::zipCreate, 0);
    zip.SetPassword(kPackPassword);
    char comment[] = "0";
    // The one-byte comment is enciphered in place before it is stored.
    zip.EncryptBuffer(comment, 1);
    zip.SetArchiveComment(comment, 1);
}

CZipFileHeader NewPackEntryHeader(const std::string& name, time_t modified) {
    CZipFileHeader header;
    // The stored name is the enciphered form, while m_lookupName keeps the plain name that
    // EntryName returns.
    header.SetName(EncipherName(name));
    header.m_rawName = true;
    header.m_lookupName = name;
    header.SetTime(modified);
    return header;
}

std::string EntryName(const CZipArchive& zip, uint16_t index) {
    CZipFileHeader header;
    zip.GetEntryInfo(header, index);
    return header.m_lookupName;
}

std::vector<uint16_t> LiveEntries(const CZipArchive& zip) {
    // Each name is deciphered and normalised once: rebuilds run this over
    // tens of thousands of entries.
    const int count = zip.GetCount();
    std::vector<std::string> names(static_cast<size_t>(count));
    // The keys are views into names, which is sized once and never grows, so they stay valid.
    std::unordered_map<std::string_view, uint16_t> last;
    for (int i = 0; i < count; ++i) {
        names[static_cast<size_t>(i)] = NormaliseName(EntryName(zip, static_cast<uint16_t>(i)));
        // A later index overwrites an earlier one: if entries 2 and 7 both normalise to "a\b.txt",
        // only 7 survives in the second pass.
        last[names[static_cast<size_t>(i)]] = static_cast<uint16_t>(i);
    }
    std::vector<uint16_t> live;
    for (int i = 0; i < count; ++i) {
        const auto index = static_cast<uint16_t>(i);
        if (!zip.IsDirectoryEntry(index) && last[names[static_cast<size_t>(i)]] == index)
            live.push_back(index);
    }
    return live;
}

} // namespace nymfile
