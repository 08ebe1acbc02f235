// One entry's header: the central-directory record and the layer's own fields.
#pragma once

#include "ZipAutoBuffer.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class CZipStorage;

class CZipFileHeader {
public:
    static constexpr uint32_t kCentralSignature = 0x02014b50;
    static constexpr uint32_t kLocalSignature = 0x04034b50;
    static constexpr uint32_t kDescriptorSignature = 0x08074b50;
    static constexpr uint32_t kCentralSize = 46;
    static constexpr uint32_t kLocalSize = 30;
    static constexpr uint16_t kAttrReadOnly = 0x01;
    static constexpr uint16_t kAttrDirectory = 0x10;
    // General purpose flag: the name (and comment) are UTF-8.
    static constexpr uint16_t kFlagUtf8 = 0x800;
    // Extra field of a Unicode path: version, CRC-32 of the stored name, UTF-8 name.
    static constexpr uint16_t kUnicodePathTag = 0x7075;

    uint32_t m_signature = kCentralSignature;
    uint16_t m_versionMadeBy = 0;
    uint16_t m_versionNeeded = 20;
    uint16_t m_flags = 0;
    uint16_t m_method = 8;
    uint16_t m_modTime = 0;
    uint16_t m_modDate = 0;
    uint32_t m_crc32 = 0;
    uint32_t m_comprSize = 0;
    uint32_t m_uncomprSize = 0;
    uint16_t m_diskStart = 0;
    uint16_t m_internalAttr = 0;
    uint32_t m_externalAttr = 0x20;
    uint32_t m_offset = 0;
    CZipAutoBuffer m_extraField;
    bool m_rawName = false;
    std::string m_lookupName;
    CZipAutoBuffer m_name;
    // The name's bytes as the archive stores them, kept only when m_name was
    // decoded from a legacy code page (they are what the records hold).
    CZipAutoBuffer m_storedName;
    CZipAutoBuffer m_comment;

    std::string GetName() const {
        return std::string(m_name.Data() ? m_name.Data() : "", m_name.GetSize());
    }
    void SetName(const std::string& name) {
        m_name.Assign(name.data(), static_cast<uint32_t>(name.size()));
        m_storedName.Release();
    }
    // Makes m_name UTF-8 for a name read without the UTF-8 flag: the Unicode
    // path extra field when its CRC-32 matches the stored name, else the
    // name as code page 437 (as unzip reads it). Names already valid UTF-8
    // stay as they are: earlier patches of our own tool wrote UTF-8 without
    // the flag. Never for raw names (pack archives look entries up by their
    // stored bytes).
    void DecodeName();
    // Sets the UTF-8 flag for a name that needs it, so that other readers
    // do not take it as code page 437.
    void MarkUtf8Name();

    bool IsEncrypted() const { return m_flags & 1; }
    bool IsDataDescriptor() const { return m_flags & 8; }
    // Whether a data descriptor's CRC-32 and sizes (12 bytes, after its
    // optional signature) are the ones of this header.
    bool MatchesDescriptor(const unsigned char* fields) const;
    // The last byte of the deciphered encryption header: the high byte of the
    // time when a data descriptor follows, else of the CRC-32.
    uint8_t CheckByte() const {
        return static_cast<uint8_t>(IsDataDescriptor() ? m_modTime >> 8 : m_crc32 >> 24);
    }
    // The folder attribute, a Unix folder mode (archivers on Unix may
    // record only that), or a name ending with a separator (Java's and Go's
    // writers set neither). Raw names are enciphered: their last byte says
    // nothing.
    bool IsDirectory() const;
    // The Unix permission bits when the entry was made on Unix and carries
    // them; -1 otherwise.
    int UnixMode() const;
    // Sizes no real entry has: more than 64 GiB unpacked, or beyond 1 MiB
    // unpacked more than 1000 times its packed size (what a bomb claims).
    bool HasPlausibleSizes() const;

    // Name forms: the Windows form uses "\", the zip form "/". The code-page
    // conversions around them are identities on this platform.
    void ConvertToWindows();
    void ConvertToZip();

    // Bytes of the central record with its name, extra field and comment.
    uint32_t GetSize() const;

    // Reads one central record from the storage's current position (cause 10
    // for a short read or a wrong signature).
    void Read(CZipStorage& storage);
    // Compares a local header (30 bytes) with this central record.
    bool CheckLocal(const unsigned char* local) const;

    // Sets the fields for a new entry: method, flags (level bits, data
    // descriptor, encryption), versions, zero CRC and sizes. False when the
    // name, extra field or comment is longer than 65535 bytes.
    bool PrepareData(int level, bool dataDescriptor, bool encrypted);
    // Writes the local header (with zero CRC and sizes) and the central record.
    void WriteLocal(CZipStorage& storage) const;
    void WriteCentral(CZipStorage& storage) const;
    // The central record's bytes: 46 fixed bytes, name, extra field, comment.
    std::vector<unsigned char> CentralRecord() const;

    // The modification time as the local time it was stored in; -1 when invalid.
    time_t GetTime() const;
    void SetTime(time_t t);

private:
    const CZipAutoBuffer& StoredName() const {
        return m_storedName.IsAllocated() ? m_storedName : m_name;
    }
};
