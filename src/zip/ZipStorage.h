// The archive's file or files: the current volume, the multi-volume mode and
// reading across volume borders.
#pragma once

#include "platform/File.h"

#include <cstdint>
#include <string>
#include <vector>

class CZipStorage {
public:
    enum Mode {
        noSpan = 0,    // single file
        pkzipSpan = 1, // disk-spanned on removable media
        tdSpan = 2,    // split into files beside each other
        suggestedAuto = 3,
        suggestedTd = 4,
    };
    static constexpr uint32_t kWriteBufferSize = 65535;
    // Positions and sizes are 32-bit fields: no byte is written past this.
    static constexpr uint64_t kMaxArchiveSize = 0xffffffffull;

    // Opens an existing archive (read-only or read-write, other writers denied).
    void Open(const std::string& path, uint32_t volumeSize, bool readOnly);
    // Creates a new single-file archive (truncating an existing file).
    void Create(const std::string& path);
    void Close();
    // Closes without writing what is still buffered.
    void Abort() noexcept;

    // Reads count bytes; a structure read at once must come from the current
    // volume in one piece. Raises cause 10 at the end of the data.
    uint32_t Read(void* buffer, uint32_t count, bool atOnce);
    // Skips bytes forward, continuing on the next volumes when needed.
    void Skip(uint64_t count);

    // Buffered writing; the buffer is flushed before every seek. A write that
    // would pass kMaxArchiveSize raises tooBig before anything is written.
    void Write(const void* buffer, uint32_t count);
    void Flush();
    uint64_t GetPosition() const;

    // Decides the mode from the end record's volume number.
    void UpdateSpanMode(uint16_t thisVolume);
    // Makes volume n current, opening its file.
    void ChangeDisk(int volume);
    std::string VolumeName(int volume) const;

    bool IsSpanMode() const { return m_spanMode != noSpan; }
    bool IsOpen() const { return m_file.IsOpen(); }
    const std::string& GetFilePath() const { return m_file.GetFilePath(); }
    [[noreturn]] void ThrowError(int cause) const;

    nym::CFile m_file;
    int m_spanMode = noSpan;
    int m_currentDisk = -1;
    int m_lastDisk = 0;
    bool m_creatingSpan = false;

private:
    std::string m_firstPath; // the path the archive was opened by
    std::vector<char> m_writeBuffer;
    uint32_t m_writeFill = 0;
};
