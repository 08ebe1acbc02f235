#include "ZipRawCopy.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kPlainPiece = 65536;
constexpr size_t kScratchSize = 262144;

} // namespace

CZipEntryVerifier::CZipEntryVerifier(const CZipFileHeader& header, const CZipAutoBuffer& password,
                                     std::string archivePath)
    : m_header(header), m_path(std::move(archivePath)),
      m_headerLeft(header.IsEncrypted() ? 12 : 0), m_plain(kPlainPiece) {
    if (header.IsEncrypted()) {
        if (!password.IsAllocated())
            Fail(CZipException::badPassword);
        m_crypto.Init(password.Data(), password.GetSize());
    }
    if (header.m_method == 8) {
        m_out.resize(kScratchSize);
        if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK)
            Fail(CZipException::CauseFromZlib(Z_MEM_ERROR));
        m_inflating = true;
    } else if (header.m_method != 0) {
        Fail(CZipException::badZipFile);
    }
}

CZipEntryVerifier::~CZipEntryVerifier() {
    if (m_inflating)
        inflateEnd(&m_stream);
}

void CZipEntryVerifier::Fail(int cause) const {
    throw CZipException(cause, m_path);
}

void CZipEntryVerifier::Feed(const char* stored, uint32_t size) {
    while (size > 0) {
        if (m_headerLeft > 0) {
            const uint32_t n = std::min(size, m_headerLeft);
            std::memcpy(m_check + 12 - m_headerLeft, stored, n);
            m_headerLeft -= n;
            stored += n;
            size -= n;
            if (m_headerLeft == 0) {
                m_crypto.Decode(m_check, sizeof m_check);
                if (static_cast<uint8_t>(m_check[11]) != m_header.CheckByte())
                    Fail(CZipException::badPassword);
            }
            continue;
        }
        const auto n = static_cast<uint32_t>(std::min<size_t>(size, m_plain.size()));
        std::memcpy(m_plain.data(), stored, n);
        if (m_header.IsEncrypted())
            m_crypto.Decode(m_plain.data(), n);
        Take(m_plain.data(), n);
        stored += n;
        size -= n;
    }
}

void CZipEntryVerifier::Take(char* plain, uint32_t size) {
    if (m_header.m_method == 0) {
        m_crc = static_cast<uint32_t>(crc32(m_crc, reinterpret_cast<Bytef*>(plain), size));
        m_produced += size;
    } else {
        // Bytes after the end of the deflate stream are skipped, as reading
        // the entry skips them.
        m_stream.next_in = reinterpret_cast<Bytef*>(plain);
        m_stream.avail_in = size;
        while (m_stream.avail_in > 0 && !m_ended) {
            m_stream.next_out = m_out.data();
            m_stream.avail_out = static_cast<uInt>(m_out.size());
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            const auto now = static_cast<uint32_t>(m_out.size() - m_stream.avail_out);
            m_crc = static_cast<uint32_t>(crc32(m_crc, m_out.data(), now));
            m_produced += now;
            if (result == Z_STREAM_END)
                m_ended = true;
            else if (result != Z_OK)
                Fail(CZipException::CauseFromZlib(result));
        }
    }
    if (m_produced > m_header.m_uncomprSize)
        Fail(CZipException::badZipFile);
}

void CZipEntryVerifier::Finish() {
    if (m_headerLeft > 0 || (m_header.m_method == 8 && !m_ended) ||
        m_produced != m_header.m_uncomprSize)
        Fail(CZipException::badZipFile);
    if (m_crc != m_header.m_crc32)
        Fail(CZipException::badCrc);
}

RawCopy CopyRawEntry(CZipArchive& source, const CZipFileHeader& header, CZipArchive* target,
                     std::vector<char>& buffer, const std::function<bool()>& stop) {
    CZipEntryVerifier verifier(header, source.GetPassword(), source.GetArchivePath());
    if (target && !target->BeginRawEntry(header))
        return RawCopy::refused;
    const auto size = static_cast<uint32_t>(buffer.size());
    for (;;) {
        if (stop())
            return RawCopy::cancelled;
        const uint32_t read = source.ReadRawEntry(buffer.data(), size);
        verifier.Feed(buffer.data(), read);
        if (target && !target->WriteRawEntry(buffer.data(), read))
            return RawCopy::refused;
        if (read != size)
            break;
    }
    verifier.Finish();
    if (source.CloseEntry(nullptr) != 1)
        throw CZipException(CZipException::badZipFile, source.GetArchivePath());
    return !target || target->EndRawEntry() ? RawCopy::done : RawCopy::refused;
}
