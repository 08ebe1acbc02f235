/*
 * Reads, extracts and writes entries of a ZIP archive through CZipStorage and an in-memory central
 * directory, using zlib raw deflate for method 8 and plain copying for method 0. Encrypted entries
 * carry a 12-byte encryption header handled by m_crypto. m_openedEntry is the state shared by
 * every operation: 0 means no entry is open, -1 an entry is open for reading and 1 an entry is
 * open for writing. Calls go Open, then OpenEntry/ReadEntry/CloseEntry or
 * BeginNewEntry/WriteNewEntry/EndNewEntry, then Close. Raw variants move compressed bytes
 * unchanged, and small deflated entries are gathered in memory and compressed in one call.
 * Failures throw CZipException with the archive path.
 */
#include "ZipArchive.h"

#include "ZipPath.h"
#include "platform/Clock.h"
#include "platform/Endian.h"
#include "platform/MessageQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>

CZipArchive::CZipArchive() = default;

// The zlib stream is ended before FreeRecordedBlocks, because the live stream's state is among the
// recorded blocks.
CZipArchive::~CZipArchive() {
    if (m_inflating)
        inflateEnd(&m_stream);
    if (m_deflating)
        deflateEnd(&m_stream);
    FreeRecordedBlocks();
}

void CZipArchive::ThrowError(int cause) const {
    throw CZipException(cause, m_storage.GetFilePath());
}

// Only Z_OK and Z_NEED_DICT pass. Z_STREAM_END and Z_BUF_ERROR count as errors here, so callers
// test for Z_STREAM_END first.
void CZipArchive::CheckZlib(int result) const {
    if (result != Z_OK && result != Z_NEED_DICT)
        ThrowError(CZipException::CauseFromZlib(result));
}

voidpf CZipArchive::Alloc(voidpf opaque, uInt items, uInt size) {
    // When opaque is non-null it is m_allocations, and each block is recorded so
    // FreeRecordedBlocks can release whatever zlib did not free itself.
    void* block = std::calloc(items, size);
    if (block && opaque)
        static_cast<std::vector<void*>*>(opaque)->push_back(block);
    return block;
}

void CZipArchive::Free(voidpf opaque, voidpf address) {
    if (opaque) {
        auto* record = static_cast<std::vector<void*>*>(opaque);
        auto it = std::find(record->begin(), record->end(), address);
        if (it != record->end())
            record->erase(it);
    }
    std::free(address);
}

// Must run only after inflateEnd or deflateEnd. Otherwise it frees the state of a stream that is
// still in use.
void CZipArchive::FreeRecordedBlocks() {
    for (void* block : m_allocations)
        std::free(block);
    m_allocations.clear();
}

void CZipArchive::Open(const std::string& path, int mode, int volumeSize) {
    if (!IsClosed())
        return;
    // The password is cleared on every open, so SetPassword has to come after Open.
    m_password.Release();
    m_openedEntry = 0;
    if (mode == zipOpen || mode == zipOpenReadOnly) {
        m_storage.Open(path, static_cast<uint32_t>(volumeSize), mode == zipOpenReadOnly);
        // If reading the directory fails, the file is aborted and closed before the exception goes
        // on, so the archive is left closed.
        try {
            m_centralDir.Read(m_storage);
        } catch (...) {
            m_centralDir.Clear();
            m_storage.m_file.Abort();
            m_storage.Close();
            throw;
        }
    } else if (mode == zipCreate) {
        m_storage.Create(path);
        m_centralDir.Clear();
    } else {
        // Multi-volume archives are read, never created.
        ThrowError(CZipException::generic);
    }
}

void CZipArchive::Close(bool sync) {
    if (IsClosed())
        return;
    // An open entry is finished first: a read is closed without applying times, and a write gets
    // its sizes and CRC so its header is complete before the directory is written.
    if (m_openedEntry == -1)
        CloseEntry(nullptr);
    else if (m_openedEntry == 1)
        EndNewEntry();
    // The directory is written only when it is not already on disk. Adding an entry or a comment
    // takes it off disk.
    if (!m_centralDir.m_onDisk)
        m_centralDir.Write(m_storage);
    m_centralDir.Clear();
    if (sync) {
        m_storage.Flush();
        m_storage.m_file.Flush();
    }
    m_storage.Close();
    ReleaseGathered();
}

// Drops all state without writing the directory. The streams are ended before the recorded blocks
// are freed.
void CZipArchive::Abort() noexcept {
    if (m_inflating)
        inflateEnd(&m_stream);
    if (m_deflating)
        deflateEnd(&m_stream);
    m_inflating = m_deflating = m_raw = false;
    ReleaseGathered();
    FreeRecordedBlocks();
    m_openedEntry = 0;
    m_info.Release();
    m_centralDir.Clear();
    m_storage.Abort();
}

bool CZipArchive::SetPassword(const char* password) {
    if (m_openedEntry != 0)
        return false;
    // A null or empty string releases the password.
    if (!password || !*password)
        m_password.Release();
    else
        m_password.Assign(password, static_cast<uint32_t>(std::strlen(password)));
    return true;
}

void CZipArchive::DecryptNames() {
    // Names longer than the work buffer are cut: the reader never needs more.
    constexpr uint32_t kWorkBuffer = 8192;
    char work[kWorkBuffer];
    for (auto& header : m_centralDir.m_headers) {
        // Names are cut to 8191 bytes so the terminator fits; for example, a 10000-byte name
        // becomes 8191 bytes.
        const uint32_t size = std::min(header->m_name.GetSize(), kWorkBuffer - 1);
        std::memset(work, 0, sizeof work);
        if (size)
            std::memcpy(work, header->m_name.Data(), size);
        // The keys are initialised again for each name, so every name is decoded from the
        // password's starting state.
        m_crypto.Init(m_password.Data(), m_password.GetSize());
        m_crypto.Decode(work, size);
        work[size] = 0;
        header->m_lookupName = work;
    }
    m_centralDir.m_decryptedLookup = true;
}

void CZipArchive::SetFindFast(bool enable) {
    if (IsClosed() || m_centralDir.m_findFastEnabled == enable)
        return;
    m_centralDir.m_findFastEnabled = enable;
    if (enable)
        m_centralDir.BuildFindFastArray();
    else
        m_centralDir.m_findArray.clear();
}

int CZipArchive::FindEntry(const std::string& name, bool caseSensitive) {
    if (IsClosed())
        return -1;
    // The first call converts every non-raw name once and remembers it. It also turns on the fast
    // lookup, so later calls reuse both.
    if (!m_centralDir.m_convertNames) {
        for (auto& header : m_centralDir.m_headers)
            if (!header->m_rawName)
                header->ConvertToWindows();
        m_centralDir.m_convertNames = true;
    }
    if (!m_centralDir.m_findFastEnabled)
        SetFindFast(true);
    return m_centralDir.FindFileNameIndex(name, caseSensitive);
}

bool CZipArchive::GetEntryInfo(CZipFileHeader& header, uint16_t index) const {
    if (IsClosed() || !IsEntryIndexValid(index))
        return false;
    header = *m_centralDir.m_headers[index];
    // When the directory's names are not converted, only the copy is converted, and the stored
    // header is left unchanged.
    if (!m_centralDir.m_convertNames && !header.m_rawName)
        header.ConvertToWindows();
    return true;
}

bool CZipArchive::IsDirectoryEntry(uint16_t index) const {
    if (IsClosed() || !IsEntryIndexValid(index))
        return false;
    return m_centralDir.m_headers[index]->IsDirectory();
}

int CZipArchive::FirstUnsafeName() const {
    // Checks every name in one pass. Returns the first failing index, or -1 when all names pass.
    for (size_t i = 0; i < m_centralDir.m_headers.size(); ++i)
        if (!ZipPath::IsSafeRelativeName(m_centralDir.m_headers[i]->GetName()))
            return static_cast<int>(i);
    return -1;
}

std::string CZipArchive::GetArchiveTitle() const {
    if (!m_storage.IsOpen())
        return {};
    return ZipPath::GetTitle(m_storage.GetFilePath());
}

CZipFileHeader* CZipArchive::SeekToEntryData(uint16_t index) {
    if (!IsEntryIndexValid(index) || m_storage.m_creatingSpan || m_openedEntry != 0)
        return nullptr;
    m_info.Init();
    CZipFileHeader* header = m_centralDir.m_headers[index].get();
    m_centralDir.m_currentHeader = header;

    m_storage.ChangeDisk(header->m_diskStart);
    // The stored offset is relative to the ZIP data. For example, 1024 bytes before the ZIP data
    // and an offset of 300 give file position 1324.
    m_storage.m_file.Seek(static_cast<int64_t>(m_centralDir.m_bytesBeforeZip) + header->m_offset,
                          nym::CFile::begin);
    unsigned char local[CZipFileHeader::kLocalSize];
    m_storage.Read(local, sizeof local, true);
    if (!header->CheckLocal(local))
        ThrowError(CZipException::badZipFile);
    // The name and extra-field lengths are the little-endian fields at bytes 26 and 28 of the
    // local header. The local name is skipped, not compared.
    const uint16_t localNameSize = nym::ReadLe16(local + 26);
    const uint16_t localExtraSize = nym::ReadLe16(local + 28);
    m_storage.m_file.Seek(localNameSize, nym::CFile::current);
    const int disk = m_storage.m_currentDisk;
    m_centralDir.m_localExtraField.Allocate(localExtraSize);
    m_storage.Read(m_centralDir.m_localExtraField.Data(), localExtraSize, true);
    // An extra field that continues on another volume is refused.
    if (m_storage.m_currentDisk != disk)
        ThrowError(CZipException::badZipFile);
    // The position is already at the data, but the state is undone so no entry counts as open.
    if (header->IsEncrypted() && !m_password.IsAllocated()) {
        m_centralDir.m_currentHeader = nullptr;
        m_info.Release();
        return nullptr;
    }
    return header;
}

bool CZipArchive::OpenEntry(uint16_t index) {
    CZipFileHeader* header = SeekToEntryData(index);
    if (!header)
        return false;
    uint64_t compressed = header->m_comprSize;
    if (header->IsEncrypted()) {
        m_crypto.Init(m_password.Data(), m_password.GetSize());
        char check[12];
        m_storage.Read(check, sizeof check, false);
        m_crypto.Decode(check, sizeof check);
        // The last of the 12 decoded bytes must equal the header's check byte. The cipher state
        // then continues into the entry data, so this header must be read first.
        if (static_cast<uint8_t>(check[11]) != header->CheckByte())
            ThrowError(CZipException::badPassword);
        // The 12 header bytes are part of the compressed size; for example, 1012 leaves 1000 bytes
        // of data.
        if (compressed < 12)
            ThrowError(CZipException::badZipFile);
        compressed -= 12;
    }
    if (header->m_method != 0 && header->m_method != 8)
        ThrowError(CZipException::badZipFile);
    if (header->m_method == 8) {
        m_stream = z_stream{};
        m_stream.zalloc = Alloc;
        m_stream.zfree = Free;
        m_stream.opaque = m_recordAllocations ? &m_allocations : nullptr;
        // Negative window bits select raw deflate, with no zlib header or trailer.
        CheckZlib(inflateInit2(&m_stream, -MAX_WBITS));
        m_inflating = true;
    } else {
        // A stored entry gets a zeroed stream, so avail_in starts at 0 and ReadEntry fills it.
        m_stream = z_stream{};
    }
    m_bytesToRead = compressed;
    m_uncomprLeft = header->m_uncomprSize;
    m_crc = 0;
    m_raw = false;
    m_openedEntry = -1;
    return true;
}

bool CZipArchive::OpenRawEntry(uint16_t index) {
    CZipFileHeader* header = SeekToEntryData(index);
    if (!header)
        return false;
    if (header->m_method != 0 && header->m_method != 8)
        ThrowError(CZipException::badZipFile);
    // The whole compressed size is copied, including any encryption header. Nothing is decrypted,
    // and CloseEntry checks no CRC.
    m_bytesToRead = header->m_comprSize;
    m_uncomprLeft = 0;
    m_raw = true;
    m_openedEntry = -1;
    return true;
}

uint64_t CZipArchive::RawEntryStart(uint16_t index) {
    // In span mode the position is refused.
    if (m_storage.IsSpanMode())
        ThrowError(CZipException::generic);
    CZipFileHeader* header = SeekToEntryData(index);
    // A null result on an encrypted entry without a password reports badPassword. With a password
    // set, null means a bad index or an entry already open.
    if (!header)
        ThrowError(m_password.IsAllocated() ? CZipException::generic : CZipException::badPassword);
    const uint64_t start = m_storage.m_file.GetPosition();
    m_centralDir.m_currentHeader = nullptr;
    m_centralDir.m_localExtraField.Release();
    m_info.Release();
    return start;
}

uint32_t CZipArchive::ReadRawAt(uint64_t position, void* buffer, uint32_t size) const {
    return static_cast<uint32_t>(m_storage.m_file.ReadAt(position, buffer, size));
}

uint32_t CZipArchive::ReadRawEntry(void* buffer, uint32_t size) {
    if (m_openedEntry != -1 || !m_raw || !buffer || size == 0)
        return 0;
    // Reads at most what is left. For example, with 100 bytes left and size 4096, the call returns
    // 100 and the next call returns 0.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(size, m_bytesToRead));
    if (n)
        m_storage.Read(buffer, n, false);
    m_bytesToRead -= n;
    return n;
}

uint32_t CZipArchive::ReadEntry(void* buffer, uint32_t size) {
    if (m_openedEntry != -1 || m_raw || !buffer || size == 0)
        return 0;
    const CZipFileHeader* header = m_centralDir.m_currentHeader;
    // Output is capped at the bytes still expected. With 10000 left and 4096 asked, the calls
    // return 4096, 4096 and 1808.
    const uint32_t window = std::min(size, m_uncomprLeft);
    const bool drainOnly = window == 0;
    m_stream.next_out = static_cast<Bytef*>(buffer);
    m_stream.avail_out = window;
    uint32_t produced = 0;
    // With no output room left (drainOnly), a deflated entry keeps reading its remaining input so
    // inflate can reach the stream end.
    while (m_stream.avail_out > 0 || (drainOnly && header->m_method == 8 && m_bytesToRead > 0)) {
        // Input is refilled only when used up, one buffer at a time, and decrypted in place before
        // use.
        if (m_stream.avail_in == 0 && m_bytesToRead > 0) {
            const uint32_t toRead = static_cast<uint32_t>(
                std::min<uint64_t>(m_bytesToRead, CZipInternalInfo::kBufferSize));
            char* input = m_info.m_buffer.Data();
            m_storage.Read(input, toRead, false);
            if (header->IsEncrypted())
                m_crypto.Decode(input, toRead);
            m_bytesToRead -= toRead;
            m_stream.next_in = reinterpret_cast<Bytef*>(input);
            m_stream.avail_in = toRead;
        }
        uint32_t now;
        int result = Z_OK;
        if (header->m_method == 0) {
            // A stored entry whose data ends before its size can never finish.
            if (m_stream.avail_in == 0)
                ThrowError(CZipException::badZipFile);
            now = std::min(m_stream.avail_in, m_stream.avail_out);
            std::memcpy(m_stream.next_out, m_stream.next_in, now);
            m_stream.next_in += now;
            m_stream.avail_in -= now;
            m_stream.next_out += now;
            m_stream.avail_out -= now;
        } else {
            const uLong before = m_stream.total_out;
            result = inflate(&m_stream, Z_SYNC_FLUSH);
            now = static_cast<uint32_t>(m_stream.total_out - before);
        }
        // next_out minus now is where this round's output starts, so the CRC covers exactly the
        // new bytes.
        m_crc = crc32(m_crc, m_stream.next_out - now, now);
        m_uncomprLeft -= now;
        produced += now;
        // The end of the stream may return fewer bytes than asked.
        if (result == Z_STREAM_END)
            return produced;
        CheckZlib(result);
    }
    return produced;
}

int CZipArchive::CloseEntry(const char* targetPath) {
    if (m_openedEntry != -1)
        return 0;
    const CZipFileHeader* header = m_centralDir.m_currentHeader;
    // Results: 1 means the data was complete and the CRC matched, -1 means it was closed early, -2
    // means times or mode could not be applied, and 0 means no entry was open or a file error
    // occurred.
    int result = 1;
    if (m_raw) {
        if (m_bytesToRead > 0)
            result = -1;
    } else if (m_uncomprLeft == 0) {
        if (m_crc != header->m_crc32)
            ThrowError(CZipException::badCrc);
    } else {
        result = -1;
    }
    // Unread data is skipped so the position reaches the end of the data, where any data
    // descriptor follows.
    if (m_bytesToRead > 0) {
        m_storage.Skip(m_bytesToRead);
        m_bytesToRead = 0;
    }
    if (m_inflating) {
        inflateEnd(&m_stream);
        m_inflating = false;
    }
    if (targetPath) {
        try {
            if (!ApplyTimeAndAttributes(targetPath, *header))
                result = -2;
        } catch (const nym::CFileException&) {
            return 0;
        }
    }
    if (header->IsDataDescriptor()) {
        // The descriptor's signature is optional: without it the first four
        // bytes are already the CRC-32.
        unsigned char descriptor[12];
        // With the signature, the 12 bytes after it overwrite the buffer from the start; without
        // it, 8 bytes follow the 4 already read. Either way the buffer holds the CRC and both
        // sizes.
        m_storage.Read(descriptor, 4, false);
        if (nym::ReadLe32(descriptor) == CZipFileHeader::kDescriptorSignature)
            m_storage.Read(descriptor, 12, false);
        else
            m_storage.Read(descriptor + 4, 8, false);
        if (!header->MatchesDescriptor(descriptor))
            ThrowError(CZipException::badZipFile);
    }
    m_centralDir.m_localExtraField.Release();
    m_raw = false;
    m_openedEntry = 0;
    m_info.Release();
    FreeRecordedBlocks();
    return result;
}

bool CZipArchive::ApplyTimeAndAttributes(const std::string& path, const CZipFileHeader& header) {
    // -1 means the header has no time. Access time is set to now, and a failure to set times
    // throws.
    const time_t modified = header.GetTime();
    if (modified != -1) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_NOW;
        times[1].tv_sec = modified;
        times[1].tv_nsec = 0;
        if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, path);
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    // Only the permission, set-id and sticky bits are kept for the comparison below.
    mode_t mode = st.st_mode & 07777;
    const int unixMode = header.UnixMode();
    // A symbolic link arrives as a plain file holding the link text: it gets
    // the mode a new file gets, never the link's 0777.
    if (unixMode >= 0 && (unixMode & S_IFMT) != S_IFLNK) {
        // Permission bits only: never set-id or sticky bits. A folder stays
        // usable by its owner, or nothing could be extracted into it.
        mode = static_cast<mode_t>(unixMode) & 0777;
        // For example, a folder recorded as 0500 becomes 0700.
        if (S_ISDIR(st.st_mode))
            mode |= S_IRWXU;
    } else if (header.m_externalAttr & CZipFileHeader::kAttrReadOnly) {
        if (!S_ISDIR(st.st_mode))
            mode &= ~static_cast<mode_t>(0222);
    }
    // chmod runs only when the mode actually changes.
    if (mode == (st.st_mode & 07777))
        return true;
    return chmod(path.c_str(), mode) == 0;
}

bool CZipArchive::ExtractEntry(nym::IMessageTarget* window, unsigned percentMessage,
                               unsigned bytesMessage, uint16_t index, const std::string& folder,
                               bool keepPath, const char* newName, uint32_t bufferSize) {
    if (bufferSize == 0 && folder.empty())
        return false;
    CZipFileHeader header;
    if (!GetEntryInfo(header, index))
        return false;
    std::string name;
    // newName replaces the whole stored name. Without keepPath, only the last part of the name is
    // kept.
    if (newName)
        name = newName;
    else
        name = keepPath ? header.GetName() : ZipPath::GetFileName(header.GetName());
    // Never write outside the folder given.
    if (!ZipPath::IsSafeRelativeName(name))
        ThrowError(CZipException::badZipFile);
    std::string base = folder;
    // Trailing separators are stripped, but a lone "/" is kept. For example, folder "out//" and
    // name "a/b.txt" give "out/a/b.txt".
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\'))
        base.pop_back();
    const std::string target =
        ZipPath::ToSystemSeparators((base.empty() ? std::string() : base + "/") + name);

    // "./" (written by archivers that were given ".") is the folder itself.
    if (ZipPath::IsCurrentFolder(name))
        return true;
    if (header.IsDirectory()) {
        ZipPath::ForceDirectory(target);
        // A folder's result from ApplyTimeAndAttributes is ignored; the extraction still counts as
        // successful.
        ApplyTimeAndAttributes(target, header);
        return true;
    }
    if (!OpenEntry(index))
        return false;
    ZipPath::ForceDirectory(ZipPath::GetDriveAndFolder(target));
    // The launcher extracts only to staging names of its own: a link there
    // is removed, never written through; anything else but a plain file is
    // refused.
    nym::CFile file(target, nym::CFile::modeWrite | nym::CFile::modeCreate |
                                nym::CFile::shareDenyWrite | nym::CFile::plainFileOnly |
                                nym::CFile::replaceLink);
    std::vector<char> buffer(bufferSize);
    // A total of 1 for empty entries avoids dividing by zero in the percentage.
    const uint64_t total = header.m_uncomprSize ? header.m_uncomprSize : 1;
    uint64_t done = 0;
    for (;;) {
        const uint32_t n = ReadEntry(buffer.data(), bufferSize);
        if (n == 0)
            break;
        file.Write(buffer.data(), n);
        done += n;
        if (window) {
            window->PostMessage(percentMessage, static_cast<uintptr_t>(done * 100 / total), 0);
            window->PostMessage(bytesMessage, static_cast<uintptr_t>(done),
                                static_cast<intptr_t>(header.m_uncomprSize));
        }
        // A short read means the entry has no more data.
        if (n < bufferSize)
            break;
    }
    // The file is closed before CloseEntry sets times and mode, so no write to it follows.
    file.Close();
    return CloseEntry(target.c_str()) == 1;
}

bool CZipArchive::BeginNewEntry(CZipFileHeader& header, int level, const char* sourcePath) {
    // Refused when closed, while an entry is open, on an existing multi-volume archive, or at
    // 65535 entries.
    if (IsClosed() || m_openedEntry != 0 || IsExistingMultiVolume() || GetCount() >= 0xffff)
        return false;
    // Refused before the old directory is cut off when the new entry could
    // not even start below the format's 4 GiB limit.
    const uint64_t start = m_centralDir.m_onDisk ? DirectoryStart() : m_storage.GetPosition();
    // When the directory is on disk, the new entry starts where the directory starts. The 12
    // leaves room for an encryption header.
    if (start + CZipFileHeader::kLocalSize + header.m_name.GetSize() + 12 >
        CZipStorage::kMaxArchiveSize)
        ThrowError(CZipException::tooBig);
    CZipFileHeader prepared = header;
    if (sourcePath) {
        struct stat st;
        if (stat(sourcePath, &st) != 0)
            return false;
        prepared.SetTime(st.st_mtime);
        // Unix modes travel in the high half of the attributes, as Info-ZIP
        // records them, so that executables in a patch arrive executable.
        prepared.m_versionMadeBy = static_cast<uint16_t>((3 << 8) | 20);
        // For example, mode 0100644 gives 0x81A4 in the high half and no read-only flag, because
        // the owner can write.
        prepared.m_externalAttr = (static_cast<uint32_t>(st.st_mode & 0xffff) << 16) |
                                  (S_ISDIR(st.st_mode) ? CZipFileHeader::kAttrDirectory : 0) |
                                  ((st.st_mode & S_IWUSR) ? 0 : CZipFileHeader::kAttrReadOnly);
    }
    CZipFileHeader* added = AppendHeader(std::move(prepared), level);
    // The encryption header is written directly after the local header, before any data.
    if (added->IsEncrypted())
        WriteEncryptionHeader(*added);

    m_stream = z_stream{};
    m_stream.next_out = reinterpret_cast<Bytef*>(m_info.m_buffer.Data());
    m_stream.avail_out = CZipInternalInfo::kBufferSize;
    m_storedIn = 0;
    m_level = level;
    if (added->m_method == 8) {
        // zlib's own levels only; anything else streams and is refused by zlib.
        m_gathering = level == -1 || (level >= 1 && level <= 9);
        if (!m_gathering)
            StartDeflate(level);
        m_gathered.clear();
    }
    m_openedEntry = 1;
    return true;
}

void CZipArchive::StartDeflate(int level) {
    m_stream.zalloc = Alloc;
    m_stream.zfree = Free;
    m_stream.opaque = m_recordAllocations ? &m_allocations : nullptr;
    // Raw deflate with memory level 8; allocations are recorded exactly as for inflate.
    CheckZlib(deflateInit2(&m_stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    m_deflating = true;
}

CZipFileHeader* CZipArchive::AppendHeader(CZipFileHeader prepared, int level) {
    m_info.Init();
    // A copied entry keeps what its stored bytes depend on: the check byte of
    // its encryption header is the high byte of its time or of its CRC-32.
    const CZipFileHeader raw = prepared;
    const bool copied = level == kRawLevel;
    m_centralDir.m_headers.push_back(std::make_unique<CZipFileHeader>(std::move(prepared)));
    CZipFileHeader* added = m_centralDir.m_headers.back().get();
    // The new header is the last one, so its index is the count minus one; it is added to the fast
    // lookup if that is on.
    const uint16_t index = static_cast<uint16_t>(GetCount() - 1);
    m_centralDir.m_currentHeader = added;
    if (m_centralDir.m_findFastEnabled)
        m_centralDir.InsertFindFastElement(added, index);
    // After the directory is taken off disk, the new local header is written at the end of the
    // file.
    m_centralDir.RemoveFromDisk(m_storage);
    m_storage.Flush();
    m_storage.m_file.Seek(0, nym::CFile::end);

    // An unnamed entry gets "file" plus the new count; for example, the third entry becomes
    // "file3".
    if (added->m_name.GetSize() == 0)
        added->SetName("file" + std::to_string(GetCount()));
    // A name decoded from a legacy code page is written as UTF-8.
    added->m_storedName.Release();
    // The name is kept in its converted form so it can be restored after ConvertToZip when the
    // directory uses converted names.
    const CZipAutoBuffer windowsName = added->m_name;
    if (!added->m_rawName)
        added->ConvertToZip();
    // A copied entry is never encrypted again, because its stored bytes already are.
    if (!added->PrepareData(copied ? -1 : level, m_storage.m_creatingSpan,
                            !copied && m_password.IsAllocated()))
        ThrowError(CZipException::tooLongFileName);
    if (copied) {
        // These fields come from the source header, because the copied bytes were produced with
        // them.
        added->m_flags = raw.m_flags;
        added->m_method = raw.m_method;
        added->m_crc32 = raw.m_crc32;
        added->m_comprSize = raw.m_comprSize;
        added->m_uncomprSize = raw.m_uncomprSize;
        added->MarkUtf8Name();
    }
    added->m_diskStart = static_cast<uint16_t>(m_storage.m_currentDisk);
    // The offset is absolute here. FinishNewEntry uses it for the patch seek before making it
    // relative.
    added->m_offset = static_cast<uint32_t>(m_storage.GetPosition());
    added->WriteLocal(m_storage);
    added->m_extraField.Release();
    if (m_centralDir.m_convertNames && !added->m_rawName)
        added->m_name = windowsName;
    return added;
}

bool CZipArchive::BeginRawEntry(const CZipFileHeader& header) {
    if (IsClosed() || m_openedEntry != 0 || IsExistingMultiVolume() || GetCount() >= 0xffff)
        return false;
    const uint64_t start = m_centralDir.m_onDisk ? DirectoryStart() : m_storage.GetPosition();
    // The check includes the compressed data and 16 bytes for a data descriptor.
    if (start + CZipFileHeader::kLocalSize + header.m_name.GetSize() + header.m_comprSize + 16 >
        CZipStorage::kMaxArchiveSize)
        ThrowError(CZipException::tooBig);
    AppendHeader(header, kRawLevel);
    m_rawLeft = header.m_comprSize;
    m_raw = true;
    m_openedEntry = 1;
    return true;
}

bool CZipArchive::WriteRawEntry(const void* buffer, uint32_t size) {
    // Writes beyond the declared size are refused. For example, with 100 declared, 60 then 50
    // makes the second call return false.
    if (m_openedEntry != 1 || !m_raw || size > m_rawLeft)
        return false;
    m_storage.Write(buffer, size);
    m_rawLeft -= size;
    return true;
}

bool CZipArchive::EndRawEntry() {
    // The entry ends only after exactly the declared size has been written.
    if (m_openedEntry != 1 || !m_raw || m_rawLeft != 0)
        return false;
    FinishNewEntry(m_centralDir.m_currentHeader);
    return true;
}

void CZipArchive::WriteEncryptionHeader(const CZipFileHeader& header) {
    m_crypto.Init(m_password.Data(), m_password.GetSize());
    // Ten random bytes; a generator of our own keeps the C library's shared
    // state out of it.
    std::minstd_rand random(static_cast<uint32_t>(static_cast<uint32_t>(std::time(nullptr)) *
                                                  static_cast<uint32_t>(nym::GetTickCount())));
    char bytes[12];
    // Each byte is bits 6 to 13 of a draw, or the low byte when those bits are zero.
    for (int i = 0; i < 10; ++i) {
        const uint32_t r = static_cast<uint32_t>(random());
        const uint32_t high = (r >> 6) & 0xff;
        bytes[i] = static_cast<char>(high ? high : (r & 0xff));
    }
    // The last byte is the high byte of the time: it is the check byte a reader compares in
    // OpenEntry.
    bytes[10] = static_cast<char>(header.m_modTime & 0xff);
    bytes[11] = static_cast<char>(header.m_modTime >> 8);
    m_crypto.Encode(bytes, sizeof bytes);
    m_storage.Write(bytes, sizeof bytes);
}

void CZipArchive::FlushPending() {
    // The bytes waiting in the output buffer are encrypted in place, written, and the buffer is
    // reset to empty.
    const uint32_t pending = CZipInternalInfo::kBufferSize - m_stream.avail_out;
    if (pending) {
        char* data = m_info.m_buffer.Data();
        if (m_centralDir.m_currentHeader->IsEncrypted())
            m_crypto.Encode(data, pending);
        m_storage.Write(data, pending);
    }
    m_stream.next_out = reinterpret_cast<Bytef*>(m_info.m_buffer.Data());
    m_stream.avail_out = CZipInternalInfo::kBufferSize;
}

bool CZipArchive::WriteNewEntry(const void* buffer, uint32_t size) {
    if (m_openedEntry != 1 || m_raw)
        return false;
    CZipFileHeader* header = m_centralDir.m_currentHeader;
    // The 4 GiB check covers the uncompressed input taken so far plus this call.
    const uint64_t taken = m_deflating ? m_stream.total_in : m_storedIn;
    if (taken + size > 0xffffffffull)
        ThrowError(CZipException::tooBig);
    // The CRC covers the input before compression.
    header->m_crc32 = crc32(header->m_crc32, static_cast<const Bytef*>(buffer), size);
    if (m_gathering) {
        if (m_gathered.size() + size <= ZipDeflate::kWholeLimit) {
            const char* bytes = static_cast<const char*>(buffer);
            m_gathered.insert(m_gathered.end(), bytes, bytes + size);
            m_storedIn += size;
            return true;
        }
        // Too large to hold: what was gathered goes first into a stream.
        m_gathering = false;
        // Counting restarts because deflate's total_in will count the gathered bytes when they are
        // fed first, which keeps them ahead of the new data.
        m_storedIn = 0;
        StartDeflate(m_level);
        Feed(m_gathered.data(), static_cast<uint32_t>(m_gathered.size()));
        m_gathered.clear();
    }
    Feed(buffer, size);
    return true;
}

void CZipArchive::Feed(const void* buffer, uint32_t size) {
    CZipFileHeader* header = m_centralDir.m_currentHeader;
    m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
    m_stream.avail_in = size;
    // The loop runs until all input is taken, flushing whenever the output buffer is full.
    while (m_stream.avail_in > 0) {
        if (m_stream.avail_out == 0)
            FlushPending();
        if (header->m_method == 8) {
            CheckZlib(deflate(&m_stream, Z_NO_FLUSH));
        } else {
            const uint32_t n = std::min(m_stream.avail_in, m_stream.avail_out);
            std::memcpy(m_stream.next_out, m_stream.next_in, n);
            m_stream.next_in += n;
            m_stream.avail_in -= n;
            m_stream.next_out += n;
            m_stream.avail_out -= n;
            m_storedIn += n;
        }
    }
}

uint32_t CZipArchive::DeflateGathered() {
    // -1 maps to ZipDeflate::kDefaultLevel. The deflater is reused from entry to entry while the
    // level stays the same.
    const int level = m_level < 0 ? ZipDeflate::kDefaultLevel : m_level;
    if (!m_wholeDeflater || m_wholeDeflater->Level() != level)
        m_wholeDeflater = std::make_unique<CWholeDeflater>(level);
    m_wholeDeflater->Deflate(m_gathered.data(), m_gathered.size(), m_deflated);
    const auto size = static_cast<uint32_t>(m_deflated.size());
    if (m_centralDir.m_currentHeader->IsEncrypted())
        m_crypto.Encode(m_deflated.data(), size);
    m_storage.Write(m_deflated.data(), size);
    m_gathering = false;
    m_gathered.clear();
    return size;
}

// The gathering buffers keep their room from entry to entry; closing gives it back.
void CZipArchive::ReleaseGathered() {
    m_gathering = false;
    // Swapping with an empty vector frees the capacity, which clear would keep.
    std::vector<char>().swap(m_gathered);
    std::vector<char>().swap(m_deflated);
    m_wholeDeflater.reset();
}

bool CZipArchive::EndNewEntry() {
    if (m_openedEntry != 1 || m_raw)
        return false;
    CZipFileHeader* header = m_centralDir.m_currentHeader;
    // For stored entries, and for gathered ones, the input count stands as the uncompressed size.
    // For stored entries it is also the output size.
    uLong totalIn = m_storedIn, totalOut = m_storedIn;
    if (m_gathering) {
        totalOut = DeflateGathered();
    } else if (header->m_method == 8) {
        int result;
        // Z_FINISH repeats while the output buffer fills up; Z_STREAM_END ends the stream.
        for (;;) {
            if (m_stream.avail_out == 0)
                FlushPending();
            result = deflate(&m_stream, Z_FINISH);
            if (result != Z_OK)
                break;
        }
        if (result != Z_STREAM_END)
            ThrowError(CZipException::CauseFromZlib(result));
        totalIn = m_stream.total_in;
        totalOut = m_stream.total_out;
    }
    // Writes what is left. After gathering, the buffer is empty and nothing is written.
    FlushPending();
    if (m_deflating) {
        deflateEnd(&m_stream);
        m_deflating = false;
    }
    // The compressed size is added to, not assigned, so whatever the header held after
    // AppendHeader stays counted.
    header->m_comprSize += static_cast<uint32_t>(totalOut);
    header->m_uncomprSize = static_cast<uint32_t>(totalIn);

    FinishNewEntry(header);
    return true;
}

// The data descriptor when the entry has one, and the final CRC-32 and sizes
// in the local header too.
void CZipArchive::FinishNewEntry(CZipFileHeader* header) {
    unsigned char sizes[16];
    // The 16 bytes are the signature, CRC, compressed size and uncompressed size.
    nym::WriteLe32(sizes, CZipFileHeader::kDescriptorSignature);
    nym::WriteLe32(sizes + 4, header->m_crc32);
    nym::WriteLe32(sizes + 8, header->m_comprSize);
    nym::WriteLe32(sizes + 12, header->m_uncomprSize);
    if (header->IsDataDescriptor())
        m_storage.Write(sizes, 16);
    // Buffered storage data reaches the file before the file is used directly.
    m_storage.Flush();
    const uint64_t end = m_storage.m_file.GetPosition();
    // The 12 bytes at local-header offset 14 are overwritten with the CRC and both sizes, then the
    // position returns to the end.
    m_storage.m_file.Seek(static_cast<int64_t>(header->m_offset) + 14, nym::CFile::begin);
    m_storage.m_file.Write(sizes + 4, 12);
    m_storage.m_file.Seek(static_cast<int64_t>(end), nym::CFile::begin);
    // The offset becomes relative only after the patch seek has used the absolute value.
    header->m_offset -= m_centralDir.m_bytesBeforeZip;
    m_raw = false;
    m_openedEntry = 0;
    m_info.Release();
    FreeRecordedBlocks();
}

bool CZipArchive::SetArchiveComment(const void* bytes, uint32_t size) {
    if (IsClosed() || IsExistingMultiVolume())
        return false;
    // The comment is capped at 65535 bytes.
    m_centralDir.m_comment.Assign(bytes, std::min<uint32_t>(size, 0xffff));
    // Taking the directory off disk makes Close write it again with the new comment.
    m_centralDir.RemoveFromDisk(m_storage);
    return true;
}

void CZipArchive::EncryptBuffer(char* bytes, uint32_t size) {
    // Fresh keys on each call, so consecutive buffers are each encrypted as if they started a
    // stream.
    m_crypto.Init(m_password.Data(), m_password.GetSize());
    m_crypto.Encode(bytes, size);
}
