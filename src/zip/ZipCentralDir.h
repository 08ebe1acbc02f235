// The central directory: the end record, the headers, the find-fast index and
// the name-handling flags.
#pragma once

#include "ZipAutoBuffer.h"
#include "ZipFileHeader.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CZipStorage;

struct CZipFindFast {
    CZipFileHeader* header;
    uint16_t index;
};

class CZipCentralDir {
public:
    // Locates the end record and reads the directory of an existing archive.
    void Read(CZipStorage& storage);
    // Cuts the old directory and end record off an archive read from disk,
    // before its first change.
    void RemoveFromDisk(CZipStorage& storage);
    // Writes the directory and the end record at the end of the file.
    void Write(CZipStorage& storage);
    // Deletes the headers and empties the index; the flags stay.
    void Clear();

    void BuildFindFastArray();
    void InsertFindFastElement(CZipFileHeader* header, uint16_t index);
    int FindFileNameIndex(const std::string& name, bool caseSensitive) const;
    std::string_view FindName(const CZipFindFast& element) const;

    // End record as read or to be written.
    uint16_t m_thisDisk = 0;
    uint16_t m_diskWithCD = 0;
    uint16_t m_diskEntriesNo = 0;
    uint16_t m_entriesNumber = 0;
    uint32_t m_size = 0;
    uint32_t m_offset = 0;
    CZipAutoBuffer m_comment;

    uint64_t m_endPosition = 0;
    uint32_t m_bytesBeforeZip = 0;
    bool m_onDisk = false;
    std::vector<std::unique_ptr<CZipFileHeader>> m_headers;
    CZipFileHeader* m_currentHeader = nullptr;
    CZipAutoBuffer m_localExtraField;

    bool m_findFastEnabled = false;
    std::vector<CZipFindFast> m_findArray;

    bool m_convertNames = true;
    bool m_rawNames = false;
    bool m_decryptedLookup = false;

private:
    uint64_t LocateEnd(CZipStorage& storage);
    static int Compare(std::string_view a, std::string_view b, bool caseSensitive);
    static int Order(std::string_view a, std::string_view b);
};
