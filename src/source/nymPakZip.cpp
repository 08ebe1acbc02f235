/*
 * Reads ZIP-format pack archives. Open parses the end record and the central directory into a
 * name-keyed entry map, and GetFile returns one entry's contents as a CFileMem. Examine checks an
 * entry's local header against its central record, either for every entry when Open is asked to
 * check all, or the first time GetFile needs that entry. For encrypted entries, Examine also
 * decodes and checks the 12-byte header, then keeps the keys as they stand afterwards, so each
 * later read decodes from a copy. Every read of archive bytes after opening goes through ReadAt,
 * and GetFile holds the mutex while it examines, reads and decodes.
 */
#include "nymPakZip.h"

#include "PackFormat.h"
#include "platform/Endian.h"
#include "zip/ZipDeflate.h"
#include "zip/ZipEndRecord.h"

#include <cstring>

namespace nymfile {

namespace {

constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// Raw deflate never expands more than about 1032 to 1; a larger claim is not
// a pack archive entry and is not allocated.
constexpr uint64_t kMaxInflateRatio = 1032;

} // namespace

bool CPakZip::ReadAt(uint64_t offset, void* buffer, uint32_t count) {
    // Checking offset first keeps m_length - offset from wrapping, so any read that would pass the
    // end is refused.
    if (offset > m_length || count > m_length - offset)
        return false;
    if (!m_file->Seek(static_cast<int64_t>(offset), 0))
        return false;
    // The position check after the read turns a short read into failure.
    return m_file->Read(buffer, count) && m_file->Tell() == offset + count;
}

bool CPakZip::Open(const std::string& path, bool mapped, bool checkAll) {
    // The stored path is lower-cased and cut to kMaxName, but the file is opened under the path as
    // given.
    m_path = ToLower(path).substr(0, CFileComm::kMaxName);
    if (mapped)
        m_file = std::make_unique<CMMF>();
    else
        m_file = std::make_unique<CFileDsk>();
    // On failure m_file is left null, which makes GetFile return nullptr.
    if (!m_file->OpenDisk(path)) {
        m_file.reset();
        return false;
    }
    m_length = m_file->GetSize();
    m_index.clear();

    // The end record nearest the end within the last 65557 bytes; none means no entries.
    uint64_t found = 0;
    const auto read = [this](uint64_t offset, unsigned char* out, size_t count) {
        return ReadAt(offset, out, static_cast<uint32_t>(count));
    };
    unsigned char record[ZipEndRecord::kSize];
    // An archive with no end record still opens successfully, with no entries.
    if (ZipEndRecord::Locate(m_length, read, &found) != ZipEndRecord::Search::found ||
        !ReadAt(found, record, sizeof record))
        return true;
    const ZipEndRecord::Fields fields = ZipEndRecord::Read(record);
    m_thisDisk = fields.thisDisk;
    m_diskWithCD = fields.diskWithDirectory;
    m_diskEntries = fields.diskEntries;
    m_totalEntries = fields.totalEntries;
    m_dirSize = fields.directorySize;
    m_dirOffset = fields.directoryOffset;

    uint64_t position = m_dirOffset;
    // At most m_totalEntries records are read; a truncated directory stops the loop, keeping the
    // entries read so far.
    for (int i = 0; i < m_totalEntries; ++i) {
        unsigned char h[46];
        if (!ReadAt(position, h, sizeof h))
            break;
        position += sizeof h;
        // A record with the wrong signature is skipped after advancing only past its 46 fixed
        // bytes.
        if (nym::ReadLe32(h) != kCentralSignature)
            continue;
        Entry e;
        e.versionMadeBy = nym::ReadLe16(h + 4);
        e.versionNeeded = nym::ReadLe16(h + 6);
        e.flags = nym::ReadLe16(h + 8);
        e.method = nym::ReadLe16(h + 10);
        e.time = nym::ReadLe16(h + 12);
        e.date = nym::ReadLe16(h + 14);
        e.crc32 = nym::ReadLe32(h + 16);
        e.comprSize = nym::ReadLe32(h + 20);
        e.uncomprSize = nym::ReadLe32(h + 24);
        e.nameSize = nym::ReadLe16(h + 28);
        e.extraSize = nym::ReadLe16(h + 30);
        e.localOffset = nym::ReadLe32(h + 42);
        std::string name(e.nameSize, '\0');
        if (!ReadAt(position, name.data(), e.nameSize))
            break;
        // The position moves past the name and the extra field to the next record.
        position += e.nameSize + e.extraSize;
        m_index[NormaliseName(DecipherName(name))] = e; // a later copy replaces an earlier one
    }
    // Results are ignored here; an entry that fails stays not ready and is examined again by
    // GetFile.
    if (checkAll)
        for (auto& [name, entry] : m_index)
            Examine(entry);
    return true;
}

bool CPakZip::Examine(Entry& entry) {
    CZipInternalInfo info;
    if (!ReadAt(entry.localOffset, info.local, sizeof info.local))
        return false;
    const unsigned char* l = info.local;
    // The local header must repeat the central record's flags, method and name length, and only
    // stored (0) or deflated (8) entries are accepted.
    if (nym::ReadLe32(l) != kLocalSignature || nym::ReadLe16(l + 6) != entry.flags ||
        nym::ReadLe16(l + 8) != entry.method || (entry.method != 0 && entry.method != 8) ||
        nym::ReadLe16(l + 26) != entry.nameSize)
        return false;
    // With flag bit 8 the CRC and sizes are in a trailing descriptor, so they are compared only
    // without it.
    if (!(entry.flags & 8) &&
        (nym::ReadLe32(l + 14) != entry.crc32 || nym::ReadLe32(l + 18) != entry.comprSize ||
         nym::ReadLe32(l + 22) != entry.uncomprSize))
        return false;
    // Data starts after the 30 fixed bytes, the name and the local extra field: at offset 1000
    // with a 12-byte name and no extra field, 1042, or 1054 when encrypted.
    uint64_t offset = static_cast<uint64_t>(entry.localOffset) + 30 + nym::ReadLe16(l + 26) +
                      nym::ReadLe16(l + 28);
    if (entry.flags & 1) {
        char header[12];
        if (!ReadAt(offset, header, sizeof header))
            return false;
        info.keys.Init(kPackPassword, kPackPasswordLength);
        info.keys.Decode(header, sizeof header);
        // The last decoded header byte is a check byte that must match the high byte of the time
        // (with a descriptor) or of the CRC.
        const uint8_t expected = (entry.flags & 8) ? static_cast<uint8_t>(entry.time >> 8)
                                                   : static_cast<uint8_t>(entry.crc32 >> 24);
        if (static_cast<uint8_t>(header[11]) != expected)
            return false;
        offset += sizeof header;
        // Keeping the keys after the header lets every read decode the data from the right state.
        entry.keys = info.keys;
    }
    entry.dataOffset = offset;
    entry.ready = true;
    return true;
}

// The entry's contents from its deciphered data: stored entries as they are,
// deflated ones inflated in one call that must end the stream.
bool CPakZip::Expand(const Entry& entry, char* input, uint32_t compressed, char* output) {
    if (entry.method == 0) {
        // A stored entry must be exactly its stated size.
        if (compressed != entry.uncomprSize)
            return false;
        std::memcpy(output, input, compressed);
        return true;
    }
    return ZipDeflate::InflateWhole(input, compressed, output, entry.uncomprSize);
}

std::unique_ptr<CFileMem> CPakZip::GetFile(const std::string& name, bool addZero) {
    // Names are looked up lower-cased and truncated the same way the map keys are built.
    const std::string key = ToLower(name).substr(0, CFileComm::kMaxName);
    auto it = m_index.find(key);
    if (it == m_index.end() || !m_file)
        return nullptr;
    Entry& entry = it->second;
    const uint32_t header = (entry.flags & 1) ? 12 : 0;
    // For encrypted entries the 12 header bytes are not data; a compressed size below that, or
    // beyond the file, is refused.
    if (entry.comprSize < header || entry.comprSize - header > m_length)
        return nullptr;
    const uint32_t compressed = entry.comprSize - header;
    if (entry.uncomprSize > compressed * kMaxInflateRatio + 1024)
        return nullptr;
    std::unique_ptr<char[]> output(
        new (std::nothrow) char[static_cast<size_t>(entry.uncomprSize) + 1]);
    // At least one byte is allocated even when the entry has no data.
    std::unique_ptr<char[]> input(new (std::nothrow) char[compressed ? compressed : 1]);
    if (!output || !input)
        return nullptr;
    {
        std::lock_guard lock(m_lock);
        if (!entry.ready && !Examine(entry))
            return nullptr;
        if (!ReadAt(entry.dataOffset, input.get(), compressed))
            return nullptr;
        if (entry.flags & 1) {
            // The entry's keys are copied, so decoding leaves them unchanged for the next read.
            CZipCrypto keys = entry.keys;
            keys.Decode(input.get(), compressed);
        }
    }
    // Inflating happens outside the lock, so only file access and decoding are serialised.
    if (!Expand(entry, input.get(), compressed, output.get()))
        return nullptr;
    if (addZero)
        output[entry.uncomprSize] = 0;
    return std::make_unique<CFileMem>(std::move(output), entry.uncomprSize, key);
}

void CPakZip::RegisterFiles(FileIndex& index, bool stripNumber) {
    // The prefix is the path without its last four characters: "a/pak_0001.qar" gives
    // "a/pak_0001", and with stripNumber set, "a/pak" plus a backslash.
    std::string prefix = m_path.size() >= 4 ? m_path.substr(0, m_path.size() - 4) : std::string();
    if (stripNumber && prefix.size() > 5 &&
        std::isdigit(static_cast<unsigned char>(prefix[prefix.size() - 4])))
        prefix.resize(prefix.size() - 5);
    prefix += '\\';
    for (const auto& [name, entry] : m_index)
        index[prefix + name] = m_path;
}

} // namespace nymfile
