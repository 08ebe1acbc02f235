// The file library's own reader of pack archives.
#pragma once

#include "nymFile.h"
#include "zip/ZipCrypto.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nymfile {

// Virtual path to pack archive path, filled by RegisterFiles.
using FileIndex = std::map<std::string, std::string>;

// A reader of one pack archive; CPakZip is its implementation here.
class IPakFile {
public:
    virtual ~IPakFile() = default;
    virtual bool Open(const std::string& path, bool mapped, bool checkAll) = 0;
    virtual std::unique_ptr<CFileMem> GetFile(const std::string& name, bool addZero) = 0;
    virtual bool HasFile(const std::string& name) = 0;
    virtual const std::string& GetPath() const = 0;
    virtual void RegisterFiles(FileIndex& index, bool stripNumber) = 0;
};

class CPakFile : public IPakFile {
public:
    const std::string& GetPath() const override { return m_path; }

protected:
    // In CPakZip it is lower-cased and truncated to kMaxName by Open.
    std::string m_path;
};

// Scratch state while one entry's local header is examined.
struct CZipInternalInfo {
    // The fixed 30-byte part of an entry's local header.
    unsigned char local[30];
    CZipCrypto keys;
};

class CPakZip : public CPakFile {
public:
    // One central-directory record, plus what Examine adds before the entry is read.
    struct Entry {
        uint16_t versionMadeBy = 0, versionNeeded = 0, flags = 0, method = 0, time = 0, date = 0;
        uint32_t crc32 = 0, comprSize = 0, uncomprSize = 0;
        uint16_t nameSize = 0, extraSize = 0;
        uint32_t localOffset = 0;
        CZipCrypto keys; // as they stand after the encryption header
        uint64_t dataOffset = 0;
        // Set by a successful Examine; GetFile examines first when it is false.
        bool ready = false;
    };

    bool Open(const std::string& path, bool mapped, bool checkAll) override;
    std::unique_ptr<CFileMem> GetFile(const std::string& name, bool addZero) override;
    // The name is looked up exactly as given, without the lower-casing GetFile applies.
    bool HasFile(const std::string& name) override { return m_index.count(name) != 0; }
    void RegisterFiles(FileIndex& index, bool stripNumber) override;

    size_t EntryCount() const { return m_index.size(); }

private:
    bool ReadAt(uint64_t offset, void* buffer, uint32_t count);
    bool Examine(Entry& entry);
    static bool Expand(const Entry& entry, char* input, uint32_t compressed, char* output);

    // Null when Open failed, in which case GetFile returns nullptr.
    std::unique_ptr<IFileDsk> m_file;
    uint64_t m_length = 0;
    uint16_t m_thisDisk = 0, m_diskWithCD = 0, m_diskEntries = 0, m_totalEntries = 0;
    uint32_t m_dirSize = 0, m_dirOffset = 0;
    // Keyed by each deciphered, normalised entry name; duplicates keep the later record.
    std::map<std::string, Entry> m_index;
    std::mutex m_lock; // one seek-and-read at a time
};

} // namespace nymfile
