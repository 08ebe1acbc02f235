/*
 * Checks an entry's stored bytes as they stream past and copies them unchanged between archives. A
 * CZipEntryVerifier first takes and checks the 12-byte encryption header, then deciphers each
 * piece into its own buffer. A stored entry is then CRC'd directly, while a deflated one is
 * inflated into scratch space and its output CRC'd, counting produced bytes against the header's
 * size. Finish settles the outcome, and FeedTogether lets several verifiers share one deciphering
 * call, holding each fault in m_failure until Finish. CopyRawEntry drives one verifier while
 * reading pieces from the source entry and writing them to the target.
 */
#include "ZipRawCopy.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// Pieces are deciphered at most this many bytes at a time into m_plain, and inflate output is
// drained in chunks of kScratchSize.
constexpr size_t kPlainPiece = 65536;
constexpr size_t kScratchSize = 65536;

} // namespace

CZipEntryVerifier::CZipEntryVerifier(const CZipFileHeader& header, const CZipAutoBuffer& password,
                                     std::string archivePath)
    : m_header(header), m_path(std::move(archivePath)), m_headerLeft(header.IsEncrypted() ? 12 : 0),
      m_plain(kPlainPiece) {
    if (header.IsEncrypted()) {
        // Without a password the check byte cannot be tested, so this raises badPassword before
        // any zlib state exists.
        if (!password.IsAllocated())
            Fail(CZipException::badPassword);
        m_crypto.Init(password.Data(), password.GetSize());
    }
    if (header.m_method == 8) {
        m_out.resize(kScratchSize);
        // -MAX_WBITS selects raw deflate, which zip entries carry without a zlib header.
        // m_inflating is set only after success, so the destructor ends only a stream that was
        // begun.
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

void CZipEntryVerifier::HashContents() {
    m_hash = std::make_unique<nym::CSha256>();
}

// Pieces may split the header anywhere. With pieces of 5 and 10 bytes, the first fills
// m_check[0..4] and leaves 7; the second supplies those 7 and passes 3 on as data. The n > 0 test
// makes the check run once, on the piece that completes the header.
void CZipEntryVerifier::TakeHeader(const char*& stored, uint32_t& size) {
    const uint32_t n = std::min(size, m_headerLeft);
    std::memcpy(m_check + 12 - m_headerLeft, stored, n);
    m_headerLeft -= n;
    stored += n;
    size -= n;
    if (n > 0 && m_headerLeft == 0) {
        m_crypto.Decode(m_check, sizeof m_check);
        if (static_cast<uint8_t>(m_check[11]) != m_header.CheckByte())
            Fail(CZipException::badPassword);
    }
}

void CZipEntryVerifier::Feed(const char* stored, uint32_t size) {
    // Goes through FeedTogether with a single verifier so both paths share one logic, then raises
    // any fault it stored at once.
    CZipEntryVerifier* self = this;
    FeedTogether(&self, &stored, &size, 1);
    if (m_failure)
        Fail(m_failure);
}

void CZipEntryVerifier::FeedTogether(CZipEntryVerifier* const* verifiers, const char* const* stored,
                                     const uint32_t* sizes, size_t count) {
    std::vector<const char*> at(stored, stored + count);
    std::vector<uint32_t> left(count), taken(count);
    // A verifier that has already failed takes nothing from this piece.
    for (size_t i = 0; i < count; ++i)
        left[i] = verifiers[i]->m_failure ? 0 : sizes[i];
    std::vector<CZipCrypto*> cryptos;
    std::vector<char*> plains;
    std::vector<size_t> lengths;
    // Each round moves at most m_plain.size() bytes per verifier, so a 150000-byte piece goes
    // through as 65536, 65536 and 18928.
    for (bool more = true; more;) {
        more = false;
        cryptos.clear();
        plains.clear();
        lengths.clear();
        for (size_t i = 0; i < count; ++i) {
            CZipEntryVerifier& v = *verifiers[i];
            try {
                v.TakeHeader(at[i], left[i]);
            } catch (const CZipException& e) {
                v.m_failure = e.m_cause;
                left[i] = 0;
            }
            taken[i] = static_cast<uint32_t>(std::min<size_t>(left[i], v.m_plain.size()));
            // Bytes are copied into m_plain because the caller's piece is const, while deciphering
            // writes into the buffer it is given.
            std::memcpy(v.m_plain.data(), at[i], taken[i]);
            if (taken[i] > 0 && v.m_header.IsEncrypted()) {
                cryptos.push_back(&v.m_crypto);
                plains.push_back(v.m_plain.data());
                lengths.push_back(taken[i]);
            }
        }
        // Only verifiers with encrypted bytes this round go into the single DecodeTogether call,
        // which deciphers all their pieces interleaved.
        CZipCrypto::DecodeTogether(cryptos.data(), plains.data(), lengths.data(), cryptos.size());
        for (size_t i = 0; i < count; ++i) {
            CZipEntryVerifier& v = *verifiers[i];
            if (taken[i] == 0)
                continue;
            try {
                // A fault stops only its own verifier. The others carry on, and the outer loop
                // ends once no verifier has bytes left.
                v.Take(v.m_plain.data(), taken[i]);
                at[i] += taken[i];
                left[i] -= taken[i];
            } catch (const CZipException& e) {
                v.m_failure = e.m_cause;
                left[i] = 0;
            }
            more = more || left[i] > 0;
        }
    }
}

void CZipEntryVerifier::Take(char* plain, uint32_t size) {
    if (m_header.m_method == 0) {
        // A stored entry's bytes are its contents, and crc32 continues from m_crc across pieces.
        m_crc = static_cast<uint32_t>(crc32(m_crc, reinterpret_cast<Bytef*>(plain), size));
        if (m_hash)
            m_hash->Update(plain, size);
        m_produced += size;
    } else {
        // Bytes after the end of the deflate stream are skipped, as reading
        // the entry skips them.
        m_stream.next_in = reinterpret_cast<Bytef*>(plain);
        m_stream.avail_in = size;
        // Inflate output is drained in m_out-sized chunks until this piece is used up or the
        // stream ends. Each chunk updates the CRC, the hash and the byte count.
        while (m_stream.avail_in > 0 && !m_ended) {
            m_stream.next_out = m_out.data();
            m_stream.avail_out = static_cast<uInt>(m_out.size());
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            const auto now = static_cast<uint32_t>(m_out.size() - m_stream.avail_out);
            m_crc = static_cast<uint32_t>(crc32(m_crc, m_out.data(), now));
            if (m_hash)
                m_hash->Update(m_out.data(), now);
            m_produced += now;
            if (result == Z_STREAM_END)
                m_ended = true;
            else if (result != Z_OK)
                Fail(CZipException::CauseFromZlib(result));
        }
    }
    // Raises as soon as output passes the header's size, so oversized contents are caught before
    // the whole entry is inflated.
    if (m_produced > m_header.m_uncomprSize)
        Fail(CZipException::badZipFile);
}

void CZipEntryVerifier::Finish() {
    if (m_failure)
        Fail(m_failure);
    // Raises cause 10 for an unfinished encryption header, a deflate stream without its end, or a
    // size other than the header's. These checks come before the CRC comparison.
    if (m_headerLeft > 0 || (m_header.m_method == 8 && !m_ended) ||
        m_produced != m_header.m_uncomprSize)
        Fail(CZipException::badZipFile);
    if (m_crc != m_header.m_crc32)
        Fail(CZipException::badCrc);
}

nym::Sha256Digest CZipEntryVerifier::ContentHash() {
    // Without HashContents, the result is a value-initialised digest.
    return m_hash ? m_hash->Final() : nym::Sha256Digest{};
}

RawCopy CopyRawEntry(CZipArchive& source, const CZipFileHeader& header, CZipArchive* target,
                     std::vector<char>& buffer, const std::function<bool()>& stop, bool check,
                     uint32_t* storedCrc) {
    // The verifier is made before the target is touched, so a missing password or an unknown
    // method throws before BeginRawEntry.
    std::optional<CZipEntryVerifier> verifier;
    if (check)
        verifier.emplace(header, source.GetPassword(), source.GetArchivePath());
    if (target && !target->BeginRawEntry(header))
        return RawCopy::refused;
    const auto size = static_cast<uint32_t>(buffer.size());
    // A read shorter than the buffer marks the entry's end. That last piece is still fed, CRC'd
    // and written before the loop breaks.
    for (;;) {
        if (stop())
            return RawCopy::cancelled;
        const uint32_t read = source.ReadRawEntry(buffer.data(), size);
        if (verifier)
            verifier->Feed(buffer.data(), read);
        // storedCrc continues from the value the caller put there and covers the bytes as stored,
        // ciphered and compressed.
        if (storedCrc)
            *storedCrc = static_cast<uint32_t>(
                crc32(*storedCrc, reinterpret_cast<const Bytef*>(buffer.data()), read));
        if (target && !target->WriteRawEntry(buffer.data(), read))
            return RawCopy::refused;
        if (read != size)
            break;
    }
    if (verifier)
        verifier->Finish();
    // Any CloseEntry result other than 1 is raised as cause 10 on the source archive.
    if (source.CloseEntry(nullptr) != 1)
        throw CZipException(CZipException::badZipFile, source.GetArchivePath());
    // EndRawEntry is called only when there is a target, so checking alone counts as done.
    return !target || target->EndRawEntry() ? RawCopy::done : RawCopy::refused;
}
