/*
 * Keeps the archive's current volume file open, reads through it and on into the next volumes of a
 * split archive, and gathers writes in a buffer of kWriteBufferSize bytes. That buffer is written
 * out when full, on Flush or on Close. Open and Create set the path, buffer and span mode.
 * UpdateSpanMode then records the volume number from the end record, which VolumeName, ChangeDisk,
 * Read and Skip rely on. GetPosition counts buffered bytes, so callers see where the next byte
 * will land.
 */
#include "ZipStorage.h"

#include "ZipException.h"
#include "ZipPath.h"

#include <cstdio>
#include <cstring>

void CZipStorage::ThrowError(int cause) const {
    throw CZipException(cause, m_file.GetFilePath());
}

void CZipStorage::Open(const std::string& path, uint32_t volumeSize, bool readOnly) {
    m_writeBuffer.assign(kWriteBufferSize, 0);
    m_writeFill = 0;
    m_file.Open(path, (readOnly ? nym::CFile::modeRead : nym::CFile::modeReadWrite) |
                          nym::CFile::shareDenyWrite);
    m_firstPath = path;
    // The volume stays -1 until UpdateSpanMode learns it from the end record.
    m_spanMode = volumeSize ? suggestedTd : suggestedAuto;
    m_currentDisk = -1;
    m_creatingSpan = false;
}

void CZipStorage::Create(const std::string& path) {
    m_writeBuffer.assign(kWriteBufferSize, 0);
    m_writeFill = 0;
    // A new archive (a rebuild, a repair's pack) is a plain file of its own,
    // never written through a link planted under its name.
    m_file.Open(path, nym::CFile::modeReadWrite | nym::CFile::modeCreate |
                          nym::CFile::shareDenyWrite | nym::CFile::plainFileOnly);
    m_firstPath = path;
    m_spanMode = noSpan;
    m_currentDisk = 0;
    m_creatingSpan = false;
}

void CZipStorage::Close() {
    if (m_file.IsOpen()) {
        try {
            Flush();
        } catch (...) {
            // The file is dropped without writing more before the exception is passed on.
            m_file.Abort();
            throw;
        }
        m_file.Close();
    }
    m_currentDisk = -1;
    m_spanMode = noSpan;
    m_writeBuffer.clear();
    // The memory is released here; Write allocates the buffer again on its next call.
    m_writeBuffer.shrink_to_fit();
    m_writeFill = 0;
}

void CZipStorage::Abort() noexcept {
    m_file.Abort();
    m_currentDisk = -1;
    m_spanMode = noSpan;
    m_writeBuffer.clear();
    m_writeFill = 0;
}

void CZipStorage::UpdateSpanMode(uint16_t thisVolume) {
    m_currentDisk = thisVolume;
    // The end record's volume number is the last volume's index: 0 means a single file, while 2
    // means volumes 0, 1 and 2.
    if (thisVolume == 0) {
        m_spanMode = noSpan;
    } else {
        // No drive of this platform is removable: an existing multi-volume
        // archive is always split into files.
        m_spanMode = tdSpan;
        m_lastDisk = thisVolume;
    }
    m_writeBuffer.clear();
    m_writeBuffer.shrink_to_fit();
}

std::string CZipStorage::VolumeName(int volume) const {
    // The last volume is named .zip and the others .zNN counting from 1: with m_lastDisk 2, volume
    // 0 is "name.z01" and volume 2 is "name.zip".
    if (volume == m_lastDisk)
        return ZipPath::GetDriveAndFolder(m_firstPath) + ZipPath::GetTitle(m_firstPath) + ".zip";
    char ext[16];
    std::snprintf(ext, sizeof ext, ".z%02d", volume + 1);
    return ZipPath::GetDriveAndFolder(m_firstPath) + ZipPath::GetTitle(m_firstPath) + ext;
}

void CZipStorage::ChangeDisk(int volume) {
    if (volume == m_currentDisk || !IsSpanMode())
        return;
    if (volume < 0 || volume > m_lastDisk)
        ThrowError(CZipException::badZipFile); // past the last volume: the data ended
    const std::string name = VolumeName(volume);
    m_file.Close();
    m_file.Open(name, nym::CFile::modeRead | nym::CFile::shareDenyWrite);
    m_currentDisk = volume;
}

uint32_t CZipStorage::Read(void* buffer, uint32_t count, bool atOnce) {
    if (count == 0)
        return 0;
    char* out = static_cast<char*>(buffer);
    uint32_t done = static_cast<uint32_t>(m_file.Read(out, count));
    // An empty read at a volume's end moves on to the next volume; ChangeDisk throws once past
    // m_lastDisk, which ends the loop.
    while (done == 0) {
        if (!IsSpanMode())
            ThrowError(CZipException::badZipFile);
        ChangeDisk(m_currentDisk + 1);
        done = static_cast<uint32_t>(m_file.Read(out, count));
    }
    if (done < count) {
        // A structure read at once may not continue onto the next volume.
        if (atOnce || !IsSpanMode())
            ThrowError(CZipException::badZipFile);
        while (done < count) {
            ChangeDisk(m_currentDisk + 1);
            uint32_t n = static_cast<uint32_t>(m_file.Read(out + done, count - done));
            if (n == 0)
                ThrowError(CZipException::badZipFile);
            done += n;
        }
    }
    return done;
}

void CZipStorage::Skip(uint64_t count) {
    while (count > 0) {
        const uint64_t position = m_file.GetPosition();
        const uint64_t length = m_file.GetLength();
        // These are the bytes left on this volume, clamped to 0 if the position is past the end.
        const uint64_t here = length > position ? length - position : 0;
        const uint64_t step = count < here ? count : here;
        m_file.Seek(static_cast<int64_t>(step), nym::CFile::current);
        count -= step;
        if (count == 0 || !IsSpanMode() || m_currentDisk >= m_lastDisk)
            break;
        ChangeDisk(m_currentDisk + 1);
    }
}

void CZipStorage::Write(const void* buffer, uint32_t count) {
    const char* in = static_cast<const char*>(buffer);
    // Buffered bytes are counted too: at position 0xFFFFFFF0, a 32-byte write passes the limit and
    // throws before anything is copied.
    if (GetPosition() + count > kMaxArchiveSize)
        ThrowError(CZipException::tooBig);
    if (m_writeBuffer.empty())
        m_writeBuffer.assign(kWriteBufferSize, 0);
    while (count > 0) {
        // Large writes bypass the copy only when the buffer is empty, so bytes already buffered
        // still reach the file first and stay in order.
        if (m_writeFill == 0 && count >= kWriteBufferSize) {
            m_file.Write(in, count); // large blocks skip the copy
            return;
        }
        uint32_t n = static_cast<uint32_t>(m_writeBuffer.size()) - m_writeFill;
        if (n > count)
            n = count;
        std::memcpy(m_writeBuffer.data() + m_writeFill, in, n);
        m_writeFill += n;
        in += n;
        count -= n;
        if (m_writeFill == m_writeBuffer.size())
            Flush();
    }
}

void CZipStorage::Flush() {
    if (m_writeFill == 0)
        return;
    const uint32_t fill = m_writeFill;
    // The fill is cleared before writing, so if the write throws, a later Flush does not write the
    // same bytes again.
    m_writeFill = 0;
    m_file.Write(m_writeBuffer.data(), fill);
}

uint64_t CZipStorage::GetPosition() const {
    // The file's position lags behind by the bytes still waiting in the buffer.
    return m_file.GetPosition() + m_writeFill;
}
