/*
 * Rewrites a finished single-file zip as a chain of volumes. It first reads each entry's header
 * and the central directory start from the whole archive. It then measures every entry's local
 * header size and where its bytes end. Each entry is copied through CVolumeWriter, which fills
 * base.z01, base.z02 and so on up to volumeSize bytes each. The entry's disk number and offset are
 * updated to point into its new volume. Finally the central directory and end record go,
 * unbounded, into the last volume, which is renamed to the archive's own path.
 */
#include "SplitArchive.h"

#include "platform/Endian.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "zip/ZipArchive.h"
#include "zip/ZipPath.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// m_written counts bytes in the current volume only. The constructor opens volume 0 and writes the
// 4-byte marker there, so the first entry starts at offset 4 of volume 0.
class CVolumeWriter {
public:
    CVolumeWriter(std::string base, uint64_t volumeSize)
        : m_base(std::move(base)), m_size(volumeSize) {
        Next();
        const unsigned char marker[4] = {0x50, 0x4b, 0x07, 0x08}; // split archive signature
        Write(marker, 4);
    }
    // Starts a new volume unless count bytes fit in the current one.
    void KeepTogether(uint64_t count) {
        // On an empty volume, moving on gains nothing, so no new volume is started even when count
        // exceeds the volume size. Example: size 100, written 90, count 30 gives a new volume and
        // offset 0.
        if (m_written + count > m_size && m_written > 0)
            Next();
    }
    void Write(const void* data, uint64_t count) {
        const char* p = static_cast<const char*>(data);
        while (count > 0) {
            // A volume that is exactly full is only left when more bytes arrive, so no empty
            // trailing volume is created by Write.
            if (m_written == m_size)
                Next();
            // Example: size 100, written 70, count 50 writes 30 bytes, opens the next volume, then
            // writes the remaining 20.
            const uint64_t n = std::min(count, m_size - m_written);
            m_file->Write(p, n);
            m_written += n;
            p += n;
            count -= n;
        }
    }
    // The last volume holds the directory whatever its size.
    void WriteUnbounded(const void* data, uint64_t count) {
        // This ignores m_size, so the last volume may grow past volumeSize to keep the directory
        // whole.
        m_file->Write(data, count);
        m_written += count;
    }
    int Volume() const { return m_volume; }
    uint64_t Offset() const { return m_written; }
    void Finish(const std::string& lastName) {
        m_file->Flush();
        m_file->Close();
        // The last volume is written as base.zNN and then moved onto lastName. The caller passes
        // the archive path, so this replaces the original single file.
        nym::MoveFile(Name(m_volume), lastName);
    }
    std::string Name(int volume) const {
        char ext[16];
        // volume is 0-based but extensions are 1-based: volume 0 is .z01 and volume 9 is .z10.
        std::snprintf(ext, sizeof ext, ".z%02d", volume + 1);
        return m_base + ext;
    }

private:
    void Next() {
        if (m_file) {
            m_file->Flush();
            m_file->Close();
        }
        // m_volume starts at -1, so the constructor's first Next gives volume 0.
        ++m_volume;
        m_file = std::make_unique<nym::CFile>(Name(m_volume),
                                              nym::CFile::modeWrite | nym::CFile::modeCreate);
        m_written = 0;
    }
    std::string m_base;
    uint64_t m_size;
    std::unique_ptr<nym::CFile> m_file;
    int m_volume = -1;
    uint64_t m_written = 0;
};

} // namespace

int SplitArchive(const std::string& archive, uint64_t volumeSize) {
    // An archive no larger than one volume returns 0 before anything is written, and is left as it
    // is.
    const uint64_t length = nym::CFile(archive, nym::CFile::modeRead).GetLength();
    if (length <= volumeSize)
        return 0;
    struct Entry {
        CZipFileHeader header;
        uint64_t localSize; // header, name, extra
        uint64_t end;       // where the entry's bytes end (next entry or directory)
    };
    std::vector<Entry> entries;
    {
        CZipArchive zip;
        zip.KeepRawNames();
        zip.Open(archive, CZipArchive::zipOpenReadOnly, 0);
        for (int i = 0; i < zip.GetCount(); ++i) {
            Entry e;
            zip.GetEntryInfo(e.header, static_cast<uint16_t>(i));
            entries.push_back(e);
        }
        // The directory start is taken before Close. It marks the end of the last entry's bytes.
        const uint64_t directory = zip.DirectoryStart();
        zip.Close();
        nym::CFile in(archive, nym::CFile::modeRead);
        for (size_t i = 0; i < entries.size(); ++i) {
            unsigned char local[30];
            in.Seek(entries[i].header.m_offset, nym::CFile::begin);
            in.Read(local, 30);
            // A zip local header is 30 fixed bytes plus the name length (at 26) and the extra
            // field length (at 28). Example: a 10-byte name with no extra gives 40.
            entries[i].localSize = 30 + nym::ReadLe16(local + 26) + nym::ReadLe16(local + 28);
            // Each entry's extent runs to the next entry's offset in directory order. Any bytes
            // after its compressed data, up to that offset, are copied along with it.
            entries[i].end = i + 1 < entries.size() ? entries[i + 1].header.m_offset : directory;
        }
    }
    const std::string base = ZipPath::GetDriveAndFolder(archive) + ZipPath::GetTitle(archive);
    CVolumeWriter out(base, volumeSize);
    nym::CFile in(archive, nym::CFile::modeRead);
    std::vector<char> buffer(nym::kCopyBufferSize);
    for (Entry& e : entries) {
        // Only the local header is kept in one volume; the entry's data may run on into following
        // volumes.
        out.KeepTogether(e.localSize);
        const int volume = out.Volume();
        // Both are read after KeepTogether so they name where the header actually lands.
        const uint64_t offset = out.Offset();
        in.Seek(e.header.m_offset, nym::CFile::begin);
        for (uint64_t left = e.end - e.header.m_offset; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            in.Read(buffer.data(), n);
            out.Write(buffer.data(), n);
            left -= n;
        }
        e.header.m_diskStart = static_cast<uint16_t>(volume);
        // These volume-relative values are what CentralRecord emits for the entry.
        e.header.m_offset = static_cast<uint32_t>(offset);
    }
    // The directory, whole, in the last volume.
    const int last = out.Volume();
    // Volumes 0 to 2, for example, give last 2: the files .z01 and .z02 plus the .zip.
    const uint64_t directoryOffset = out.Offset();
    uint32_t directorySize = 0;
    for (const Entry& e : entries) {
        const std::vector<unsigned char> record = e.header.CentralRecord();
        out.WriteUnbounded(record.data(), record.size());
        directorySize += static_cast<uint32_t>(record.size());
    }
    unsigned char end[22];
    // The zip end-of-central-directory record: both disk numbers are the last volume, entry counts
    // for that disk and in total, the directory size, its offset within that volume, and an empty
    // comment.
    nym::WriteLe32(end, 0x06054b50);
    nym::WriteLe16(end + 4, static_cast<uint16_t>(last));
    nym::WriteLe16(end + 6, static_cast<uint16_t>(last));
    nym::WriteLe16(end + 8, static_cast<uint16_t>(entries.size()));
    nym::WriteLe16(end + 10, static_cast<uint16_t>(entries.size()));
    nym::WriteLe32(end + 12, directorySize);
    nym::WriteLe32(end + 16, static_cast<uint32_t>(directoryOffset));
    nym::WriteLe16(end + 20, 0);
    out.WriteUnbounded(end, sizeof end);
    out.Finish(archive);
    return last;
}
