// A zip archive as the callers see it: opening (also split archives),
// lookup, reading and extracting entries, and closing.
#pragma once

#include "ZipAutoBuffer.h"
#include "ZipCentralDir.h"
#include "ZipCrypto.h"
#include "ZipDeflate.h"
#include "ZipException.h"
#include "ZipFileHeader.h"
#include "ZipStorage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <zlib.h>

namespace nym {
class IMessageTarget;
}

// The compression buffer, allocated while an entry is open.
struct CZipInternalInfo {
    static constexpr uint32_t kBufferSize = 16384;
    CZipAutoBuffer m_buffer;
    void Init() { m_buffer.Allocate(kBufferSize); }
    void Release() { m_buffer.Release(); }
};

class CZipArchive {
public:
    enum OpenMode { zipOpen = 0, zipOpenReadOnly = 1, zipCreate = 2, zipCreateSpan = 3 };
    // The level AppendHeader is given for an entry copied as it is.
    static constexpr int kRawLevel = -2;

    CZipArchive();
    virtual ~CZipArchive();
    CZipArchive(const CZipArchive&) = delete;
    CZipArchive& operator=(const CZipArchive&) = delete;

    void Open(const std::string& path, int mode = zipOpen, int volumeSize = 0);
    // Closes; with sync, the file is flushed to the disk before it is closed.
    void Close(bool sync = false);
    // Drops the archive without writing anything more: no entry is finished
    // and no directory written. For callers that put the file back themselves.
    void Abort() noexcept;
    bool IsClosed() const { return m_storage.m_currentDisk == -1; }

    bool SetPassword(const char* password);
    void KeepRawNames() { m_centralDir.m_rawNames = true; }
    void DecryptNames();
    void SetFindFast(bool enable);
    int FindEntry(const std::string& name, bool caseSensitive);
    int GetCount() const { return static_cast<int>(m_centralDir.m_headers.size()); }
    bool GetEntryInfo(CZipFileHeader& header, uint16_t index) const;
    bool IsDirectoryEntry(uint16_t index) const;
    // The first entry whose name would be written outside the folder it is
    // extracted into (ZipPath::IsSafeRelativeName); -1 when there is none.
    // Extraction asks it before writing anything, so that a bad name refuses
    // the whole archive rather than leave it half written.
    int FirstUnsafeName() const;
    std::string GetArchiveTitle() const;
    const std::string& GetArchivePath() const { return m_storage.GetFilePath(); }
    // Where the central directory of an archive read from disk starts in its
    // file (everything from there to the end is directory, end record and comment).
    uint64_t DirectoryStart() const {
        return static_cast<uint64_t>(m_centralDir.m_bytesBeforeZip) + m_centralDir.m_offset;
    }

    bool OpenEntry(uint16_t index);
    uint32_t ReadEntry(void* buffer, uint32_t size);
    // Opens an entry for reading its stored bytes as they are (the
    // encryption header and compressed data, still enciphered); CloseEntry
    // then checks only the data descriptor: the caller checks the contents.
    bool OpenRawEntry(uint16_t index);
    uint32_t ReadRawEntry(void* buffer, uint32_t size);
    // Where an entry's stored bytes start in a single-volume archive, its
    // local header checked; with ReadRawAt several entries can then be read
    // side by side, by several threads. Throws CZipException.
    uint64_t RawEntryStart(uint16_t index);
    // Reads stored bytes from a position RawEntryStart gave; short at the
    // end of the file. Safe from several threads while no entry is written.
    uint32_t ReadRawAt(uint64_t position, void* buffer, uint32_t size) const;
    // 1 success, 0 no entry open, -1 not read to its end, -2 attributes not set.
    int CloseEntry(const char* targetPath);
    bool ExtractEntry(nym::IMessageTarget* window, unsigned percentMessage, unsigned bytesMessage,
                      uint16_t index, const std::string& folder, bool keepPath, const char* newName,
                      uint32_t bufferSize);

    // Writing (a new archive, or entries appended to an existing one).
    bool BeginNewEntry(CZipFileHeader& header, int level = -1, const char* sourcePath = nullptr);
    bool WriteNewEntry(const void* buffer, uint32_t size);
    bool EndNewEntry();
    // Appends an entry whose stored bytes are copied as they are: flags,
    // method, time, CRC-32 and sizes come from the header, and exactly its
    // compressed size must be written before EndRawEntry.
    bool BeginRawEntry(const CZipFileHeader& header);
    bool WriteRawEntry(const void* buffer, uint32_t size);
    bool EndRawEntry();
    const CZipAutoBuffer& GetPassword() const { return m_password; }
    bool SetArchiveComment(const void* bytes, uint32_t size);
    // Enciphers bytes in place with keys fresh from the password.
    void EncryptBuffer(char* bytes, uint32_t size);

    // Sets a file's modification time and attributes from a header.
    // False when the attributes could not be set; throws CFileException when
    // the time cannot be set.
    static bool ApplyTimeAndAttributes(const std::string& path, const CZipFileHeader& header);

    // Blocks zlib holds through the archive (for tests of the allocation record).
    size_t RecordedBlocks() const { return m_allocations.size(); }

protected:
    [[noreturn]] void ThrowError(int cause) const;
    void CheckZlib(int result) const;
    bool IsEntryIndexValid(uint16_t index) const { return index < GetCount(); }
    void FreeRecordedBlocks();
    void WriteEncryptionHeader(const CZipFileHeader& header);
    // Positions the file at the data of an entry after checking its local
    // header; the header of the entry, or null when it cannot be opened now.
    CZipFileHeader* SeekToEntryData(uint16_t index);
    // Adds a header for a new entry at the end of the archive and writes its
    // local header (the old directory is cut off).
    CZipFileHeader* AppendHeader(CZipFileHeader prepared, int level);
    void FinishNewEntry(CZipFileHeader* header);
    void FlushPending();
    void StartDeflate(int level);
    // Deflates, enciphers and writes the bytes of a new entry (zlib, through
    // the compression buffer).
    void Feed(const void* buffer, uint32_t size);
    // Writes a gathered entry deflated in one call; its deflated size.
    uint32_t DeflateGathered();
    void ReleaseGathered();
    bool IsExistingMultiVolume() const {
        return m_storage.IsSpanMode() && !m_storage.m_creatingSpan;
    }

    static voidpf Alloc(voidpf opaque, uInt items, uInt size);
    static void Free(voidpf opaque, voidpf address);

    CZipStorage m_storage;
    CZipCentralDir m_centralDir;
    CZipAutoBuffer m_password;
    CZipCrypto m_crypto;
    bool m_recordAllocations = true;
    std::vector<void*> m_allocations;

    z_stream m_stream{};
    CZipInternalInfo m_info;
    uint64_t m_bytesToRead = 0; // compressed bytes still to read
    uint32_t m_uncomprLeft = 0;
    uint32_t m_crc = 0;
    int m_openedEntry = 0; // 0 none, -1 reading, 1 writing
    bool m_inflating = false;
    bool m_deflating = false;
    bool m_raw = false;     // the open entry moves stored bytes as they are
    uint64_t m_rawLeft = 0; // stored bytes of a raw new entry still to come
    uLong m_storedIn = 0;   // bytes of a stored or gathered new entry (zlib counts streamed ones)
    // A deflated new entry is gathered here while it stays within
    // ZipDeflate::kWholeLimit, then deflated in one call; past it, it streams.
    bool m_gathering = false;
    int m_level = 0;
    std::vector<char> m_gathered, m_deflated;
    std::unique_ptr<CWholeDeflater> m_wholeDeflater;
};
