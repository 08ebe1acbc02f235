/*
 * Builds pack archives with the project's zip writer, reads them back through the game's pack
 * reader, and corrupts their raw bytes for tests. MakePack writes each entry's header, data and
 * end in turn and then closes the archive. PackLive takes the live entry list from the archive and
 * fetches each entry's data through CPakZip, and PackLiveText flattens that map into one string.
 * PatchRecords works on the file's bytes alone, finding records by their signatures and rewriting
 * one little-endian 32-bit field in each.
 */
#include "PackUtil.h"
#include "TestUtil.h"

#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "source/nymPakZip.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace kxtest {

void MakePack(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries, bool folderEntry) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    CZipArchive zip;
    nymfile::CreatePackArchive(zip, path);
    for (const auto& [name, data] : entries) {
        CZipFileHeader h = nymfile::NewPackEntryHeader(name, 1700000000);
        ASSERT_TRUE(zip.BeginNewEntry(h));
        zip.WriteNewEntry(data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_TRUE(zip.EndNewEntry());
    }
    if (folderEntry) {
        CZipFileHeader h = nymfile::NewPackEntryHeader("kx\\folder\\", 1700000000);
        // 0x10 is the DOS directory bit of the external attributes, which marks the entry as a
        // folder; it gets no data.
        h.m_externalAttr = 0x10;
        ASSERT_TRUE(zip.BeginNewEntry(h));
        ASSERT_TRUE(zip.EndNewEntry());
    }
    zip.Close();
}

std::map<std::string, std::string> PackLive(const std::string& path) {
    CZipArchive zip;
    nymfile::OpenPackArchive(zip, path, true);
    nymfile::CPakZip pak;
    pak.Open(path, false, false);
    std::map<std::string, std::string> out;
    // The map keys are the normalised names, the same form passed to GetFile, so an entry listed
    // twice under names that normalise alike keeps only its last result.
    for (uint16_t i : nymfile::LiveEntries(zip)) {
        const std::string name = nymfile::NormaliseName(nymfile::EntryName(zip, i));
        auto file = pak.GetFile(name, false);
        // An entry the archive lists as live but the game's reader cannot return stays in the map
        // as "<unreadable>", so the two readers' disagreement shows in the result.
        out[name] = file ? std::string(file->GetData(), file->GetSize()) : "<unreadable>";
    }
    return out;
}

std::string PackLiveText(const std::string& path) {
    try {
        std::string text;
        for (const auto& [name, data] : PackLive(path))
            text += name + "=" + data + ";";
        return text;
    } catch (...) {
        return "<not a pack archive>";
    }
}

void PatchRecords(const std::string& path, int localAt, uint32_t (*change)(uint32_t)) {
    std::string bytes = kxtest::ReadFile(path);
    // Reads four bytes as little-endian: bytes 01 02 03 04 give 0x04030201, and change's result is
    // written back low byte first.
    const auto patch = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
        v = change(v);
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    };
    // Every occurrence of a signature is patched, including one that happens to sit inside entry
    // data; at += 4 steps past the one just found.
    for (size_t at = 0; (at = bytes.find("PK\x03\x04", at)) != std::string::npos; at += 4)
        patch(at + static_cast<size_t>(localAt));
    for (size_t at = 0; (at = bytes.find("PK\x01\x02", at)) != std::string::npos; at += 4)
        patch(at + static_cast<size_t>(localAt) + 2);
    for (size_t at = 0; (at = bytes.find("PK\x07\x08", at)) != std::string::npos; at += 4)
        patch(at + static_cast<size_t>(localAt) - 10);
    kxtest::WriteFile(path, bytes);
}

} // namespace kxtest
