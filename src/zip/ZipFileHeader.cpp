/*
 * Reads, checks and writes one entry's central-directory record and builds its local header,
 * moving every field to and from fixed little-endian offsets. Read fills the fields and the name,
 * extra field and comment from storage. DecodeName may then replace a legacy-coded name with UTF-8
 * and keep the original bytes in m_storedName, so GetSize, CheckLocal and CentralRecord still use
 * the bytes the archive holds. For a new entry, PrepareData sets method, flags and versions and
 * zeroes the CRC and sizes, so the central record written later carries whatever values are set on
 * the header in between. The helpers at the top convert code page 437 and validate UTF-8 for name
 * decoding.
 */
#include "ZipFileHeader.h"

#include "ZipException.h"
#include "ZipPath.h"
#include "ZipStorage.h"
#include "platform/Endian.h"

#include <cstring>
#include <optional>
#include <vector>
#include <zlib.h>

namespace {

// Code page 437's upper half; the lower half is ASCII.
const char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Maps each byte of 0x80 and above through kCp437High and encodes the result as UTF-8: two bytes
// below 0x800, three otherwise. The table's values stay below 0x10000, so no four-byte form is
// needed. For a value of 0x2500 the bytes are 0xE0|2 = 0xE2, 0x80|((0x2500>>6)&0x3F) = 0x94 and
// 0x80|0 = 0x80.
std::string Cp437ToUtf8(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
            continue;
        }
        const char16_t u = kCp437High[b - 0x80];
        if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        }
        // The low six bits form the final continuation byte in both the two-byte and three-byte
        // forms.
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
    return out;
}

// An empty string counts as ASCII. A name made only of ASCII bytes reads the same in code page 437
// and UTF-8, so it needs neither conversion nor the UTF-8 flag.
bool IsAscii(const std::string& bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Well-formed UTF-8: no stray continuation, no overlong form, no surrogate.
bool IsUtf8(const std::string& bytes) {
    // Walks one sequence at a time. The lead byte gives the number of continuation bytes and its
    // payload bits, each continuation adds six more bits, and the assembled code point must reach
    // kLeast for its length. For example, C0 80 assembles 0, which is under 0x80, so it is
    // rejected as overlong. A lead byte of the form 10xxxxxx or 11111xxx fails at once.
    for (size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        size_t more = 0;
        uint32_t code = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            more = 1;
            code = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            more = 2;
            code = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            more = 3;
            code = b & 0x07;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end of the string, since its last continuation byte
        // would sit at index i + more.
        if (i + more >= bytes.size())
            return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (c & 0x3F);
        }
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        // Besides the overlong check, this refuses values above the Unicode maximum and the
        // surrogate range D800 to DFFF, which three-byte forms such as ED A0 80 would otherwise
        // give.
        if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

// The UTF-8 name of a Unicode path extra field whose CRC-32 matches the
// stored name; none when there is no such field or it is stale.
std::optional<std::string> UnicodePath(const CZipAutoBuffer& extra, const std::string& stored) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.Data());
    const uint32_t size = extra.GetSize();
    // Each extra record is a 16-bit tag, a 16-bit data length and then the data. The loop stops at
    // a header or data that runs past the buffer, and a null Data() ends it at once.
    for (uint32_t at = 0; p && at + 4 <= size;) {
        const uint16_t tag = nym::ReadLe16(p + at);
        const uint16_t length = nym::ReadLe16(p + at + 2);
        if (at + 4 + length > size)
            break;
        // The record's data is a version byte that must be 1, then the CRC-32 of the stored name,
        // then the name itself. So a length of 5 means an empty name and a length of 9 a four-byte
        // one.
        if (tag == CZipFileHeader::kUnicodePathTag && length >= 5 && p[at + 4] == 1) {
            const uint32_t crc =
                static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(stored.data()),
                                            static_cast<uInt>(stored.size())));
            // A mismatch means the stored name no longer matches the field. The first Unicode path
            // record decides the result, and later ones are not looked at.
            if (nym::ReadLe32(p + at + 5) != crc)
                return std::nullopt;
            std::string name(reinterpret_cast<const char*>(p + at + 9), length - 5u);
            if (!IsUtf8(name))
                return std::nullopt;
            return name;
        }
        at += 4u + length;
    }
    return std::nullopt;
}

} // namespace

// The Unix test applies only when the high byte of m_versionMadeBy is 3. It looks at the file type
// bits in the high half of m_externalAttr, where 0040000 within the mask 0170000 is the directory
// type.
bool CZipFileHeader::IsDirectory() const {
    return (m_externalAttr & kAttrDirectory) ||
           ((m_versionMadeBy >> 8) == 3 && ((m_externalAttr >> 16) & 0170000) == 0040000) ||
           (!m_rawName && ZipPath::IsFolderName(GetName()));
}

void CZipFileHeader::DecodeName() {
    // Raw names keep their bytes for lookup, and names flagged UTF-8 are already in the wanted
    // form.
    if (m_rawName || (m_flags & kFlagUtf8))
        return;
    const std::string stored = GetName();
    std::optional<std::string> decoded = UnicodePath(m_extraField, stored);
    // The Unicode path field wins. Otherwise code page 437 is applied only to names that are
    // neither plain ASCII nor valid UTF-8.
    if (!decoded && !IsAscii(stored) && !IsUtf8(stored))
        decoded = Cp437ToUtf8(stored);
    // An unchanged name leaves m_storedName unallocated, so StoredName falls back to m_name.
    if (!decoded || *decoded == stored)
        return;
    // The copy is taken first because SetName both overwrites m_name and releases m_storedName.
    // Assigning m_storedName before SetName would lose it.
    CZipAutoBuffer storedName = m_name;
    SetName(*decoded);
    m_storedName = std::move(storedName);
}

void CZipFileHeader::MarkUtf8Name() {
    // Tests the current name, which is UTF-8 after DecodeName. ASCII names leave the flag as it
    // is.
    if (!m_rawName && !IsAscii(GetName()))
        m_flags |= kFlagUtf8;
}

// Returns the whole upper half of m_externalAttr with the file type bits included, so a regular
// file with mode 0644 gives 0100644. Zero there means no mode was recorded and gives -1.
int CZipFileHeader::UnixMode() const {
    if ((m_versionMadeBy >> 8) != 3)
        return -1;
    uint32_t mode = m_externalAttr >> 16;
    return mode ? static_cast<int>(mode) : -1;
}

bool CZipFileHeader::HasPlausibleSizes() const {
    // The limits are 64 GiB in absolute size, plus a 1 MiB allowance below which no ratio applies.
    // For example, 2000 packed bytes claiming 3 MiB gives 2,000,000 < 3,145,728 and fails, while a
    // claim of 1 MiB passes whatever the packed size.
    constexpr uint64_t kMaxSize = uint64_t{64} << 30, kFreeSize = uint64_t{1} << 20;
    constexpr uint64_t kMaxRatio = 1000;
    const uint64_t packed = m_comprSize, unpacked = m_uncomprSize;
    // The product is formed in 64 bits from 32-bit sizes, so it cannot overflow.
    return unpacked <= kMaxSize && (unpacked <= kFreeSize || unpacked <= packed * kMaxRatio);
}

void CZipFileHeader::ConvertToWindows() {
    // Both conversions rewrite m_name in place and leave m_storedName as it is.
    char* p = m_name.Data();
    for (uint32_t i = 0; i < m_name.GetSize(); ++i)
        if (p[i] == '/')
            p[i] = '\\';
}

void CZipFileHeader::ConvertToZip() {
    char* p = m_name.Data();
    for (uint32_t i = 0; i < m_name.GetSize(); ++i)
        if (p[i] == '\\')
            p[i] = '/';
}

uint32_t CZipFileHeader::GetSize() const {
    // Counts StoredName rather than m_name because that is the name CentralRecord writes. The two
    // differ in length when DecodeName turned code page 437 bytes into multi-byte UTF-8.
    return kCentralSize + StoredName().GetSize() + m_extraField.GetSize() + m_comment.GetSize();
}

void CZipFileHeader::Read(CZipStorage& storage) {
    // The fixed part is read in one go and then picked apart at its fixed offsets. The three
    // lengths at offsets 28, 30 and 32 size the variable parts, which follow in the order name,
    // extra field, comment.
    unsigned char buf[kCentralSize];
    storage.Read(buf, kCentralSize, true);
    m_signature = nym::ReadLe32(buf);
    if (m_signature != kCentralSignature)
        storage.ThrowError(CZipException::badZipFile);
    m_versionMadeBy = nym::ReadLe16(buf + 4);
    m_versionNeeded = nym::ReadLe16(buf + 6);
    m_flags = nym::ReadLe16(buf + 8);
    m_method = nym::ReadLe16(buf + 10);
    m_modTime = nym::ReadLe16(buf + 12);
    m_modDate = nym::ReadLe16(buf + 14);
    m_crc32 = nym::ReadLe32(buf + 16);
    m_comprSize = nym::ReadLe32(buf + 20);
    m_uncomprSize = nym::ReadLe32(buf + 24);
    const uint16_t nameSize = nym::ReadLe16(buf + 28);
    const uint16_t extraSize = nym::ReadLe16(buf + 30);
    const uint16_t commentSize = nym::ReadLe16(buf + 32);
    m_diskStart = nym::ReadLe16(buf + 34);
    m_internalAttr = nym::ReadLe16(buf + 36);
    m_externalAttr = nym::ReadLe32(buf + 38);
    m_offset = nym::ReadLe32(buf + 42);
    // Each part is allocated to its exact stored length before reading, so the name has no
    // terminator; GetName builds its string from the size.
    m_name.Allocate(nameSize);
    m_extraField.Allocate(extraSize);
    m_comment.Allocate(commentSize);
    storage.Read(m_name.Data(), nameSize, true);
    storage.Read(m_extraField.Data(), extraSize, true);
    storage.Read(m_comment.Data(), commentSize, true);
}

// local must point at no fewer than 30 bytes. Flags and method must equal the central values, and
// the method must be stored (0) or deflated (8).
bool CZipFileHeader::CheckLocal(const unsigned char* local) const {
    if (nym::ReadLe32(local) != kLocalSignature)
        return false;
    const uint16_t flags = nym::ReadLe16(local + 6);
    const uint16_t method = nym::ReadLe16(local + 8);
    if (flags != m_flags || method != m_method || (method != 0 && method != 8))
        return false;
    // The name length is compared with StoredName because a local header carries the archive's
    // bytes, not the decoded name.
    if (nym::ReadLe16(local + 26) != StoredName().GetSize())
        return false;
    // When bit 3 is set, the CRC and sizes follow the data in a descriptor and the local fields
    // may be zero, so they are compared only when the bit is clear.
    if (!(flags & 8) &&
        (nym::ReadLe32(local + 14) != m_crc32 || nym::ReadLe32(local + 18) != m_comprSize ||
         nym::ReadLe32(local + 22) != m_uncomprSize))
        return false;
    return true;
}

bool CZipFileHeader::PrepareData(int level, bool dataDescriptor, bool encrypted) {
    // The CRC and sizes are zeroed because they are not known until the data has been written.
    m_signature = kCentralSignature;
    m_internalAttr = 0;
    // The high byte says which system the attributes belong to; it is kept
    // for entries that carry Unix modes.
    m_versionMadeBy = static_cast<uint16_t>((m_versionMadeBy & 0xff00) | 20);
    m_versionNeeded = 20;
    m_crc32 = 0;
    m_comprSize = 0;
    m_uncomprSize = 0;
    // Folders and level 0 are stored. Any method other than stored or deflated becomes deflated,
    // while an entry already marked stored stays stored at any level.
    if (level == 0 || IsDirectory())
        m_method = 0;
    else if (m_method != 0 && m_method != 8)
        m_method = 8;
    m_flags = 0;
    if (m_method == 8) {
        // Bits 1 and 2 are deflate's option bits: level 1 sets both, level 2 only bit 2, levels 8
        // and 9 only bit 1, and other levels neither.
        switch (level) {
        case 1:
            m_flags = 6;
            break;
        case 2:
            m_flags = 4;
            break;
        case 8:
        case 9:
            m_flags = 2;
            break;
        default:
            break;
        }
    }
    if (dataDescriptor)
        m_flags |= 8;
    if (encrypted) {
        // The value 9 sets bit 0 for encryption and bit 3 for a data descriptor. The compressed
        // size starts at 12 to count the encryption header that precedes the data.
        m_flags |= 9;
        m_comprSize = 12;
    }
    // This has to run after m_flags is reset to 0, which would otherwise clear the UTF-8 bit.
    MarkUtf8Name();
    // The limits match the 16-bit length fields. All the fields above are set even when this
    // returns false.
    return m_name.GetSize() <= 0xffff && m_extraField.GetSize() <= 0xffff &&
           m_comment.GetSize() <= 0xffff;
}

void CZipFileHeader::WriteLocal(CZipStorage& storage) const {
    // One buffer holds the header, name and extra field, so the storage gets a single write.
    std::vector<unsigned char> buf(kLocalSize + m_name.GetSize() + m_extraField.GetSize());
    unsigned char* p = buf.data();
    nym::WriteLe32(p, kLocalSignature);
    nym::WriteLe16(p + 4, m_versionNeeded);
    nym::WriteLe16(p + 6, m_flags);
    nym::WriteLe16(p + 8, m_method);
    nym::WriteLe16(p + 10, m_modTime);
    nym::WriteLe16(p + 12, m_modDate);
    // The CRC and uncompressed size go out as zero, while the compressed size is written as held,
    // which is 12 for an encrypted entry prepared by PrepareData.
    nym::WriteLe32(p + 14, 0);
    nym::WriteLe32(p + 18, m_comprSize);
    nym::WriteLe32(p + 22, 0);
    nym::WriteLe16(p + 26, static_cast<uint16_t>(m_name.GetSize()));
    nym::WriteLe16(p + 28, static_cast<uint16_t>(m_extraField.GetSize()));
    if (m_name.GetSize())
        std::memcpy(p + kLocalSize, m_name.Data(), m_name.GetSize());
    if (m_extraField.GetSize())
        std::memcpy(p + kLocalSize + m_name.GetSize(), m_extraField.Data(), m_extraField.GetSize());
    storage.Write(buf.data(), static_cast<uint32_t>(buf.size()));
}

std::vector<unsigned char> CZipFileHeader::CentralRecord() const {
    // The stored form of the name is written, matching GetSize, which sized the buffer.
    const CZipAutoBuffer& name = StoredName();
    std::vector<unsigned char> buf(GetSize());
    unsigned char* p = buf.data();
    nym::WriteLe32(p, kCentralSignature);
    nym::WriteLe16(p + 4, m_versionMadeBy);
    nym::WriteLe16(p + 6, m_versionNeeded);
    nym::WriteLe16(p + 8, m_flags);
    nym::WriteLe16(p + 10, m_method);
    nym::WriteLe16(p + 12, m_modTime);
    nym::WriteLe16(p + 14, m_modDate);
    nym::WriteLe32(p + 16, m_crc32);
    nym::WriteLe32(p + 20, m_comprSize);
    nym::WriteLe32(p + 24, m_uncomprSize);
    nym::WriteLe16(p + 28, static_cast<uint16_t>(name.GetSize()));
    nym::WriteLe16(p + 30, static_cast<uint16_t>(m_extraField.GetSize()));
    nym::WriteLe16(p + 32, static_cast<uint16_t>(m_comment.GetSize()));
    nym::WriteLe16(p + 34, m_diskStart);
    nym::WriteLe16(p + 36, m_internalAttr);
    nym::WriteLe32(p + 38, m_externalAttr);
    nym::WriteLe32(p + 42, m_offset);
    unsigned char* q = p + kCentralSize;
    // Copies the three variable parts back to back after the 46 fixed bytes. An empty part, whose
    // data may be null, is not passed to memcpy.
    for (const CZipAutoBuffer* b : {&name, &m_extraField, &m_comment}) {
        if (b->GetSize())
            std::memcpy(q, b->Data(), b->GetSize());
        q += b->GetSize();
    }
    return buf;
}

void CZipFileHeader::WriteCentral(CZipStorage& storage) const {
    const std::vector<unsigned char> record = CentralRecord();
    storage.Write(record.data(), static_cast<uint32_t>(record.size()));
}

time_t CZipFileHeader::GetTime() const {
    std::tm tm{};
    // These are MS-DOS date and time fields: years since 1980 in bits 9-15, month 1-12 in bits
    // 5-8, day in bits 0-4, hour in bits 11-15, minute in bits 5-10 and halved seconds in bits
    // 0-4, so a seconds field of 29 gives 58. tm_isdst -1 lets mktime decide daylight saving, and
    // mktime normalises out-of-range fields or returns -1.
    tm.tm_year = ((m_modDate >> 9) & 0x7f) + 80;
    tm.tm_mon = ((m_modDate >> 5) & 0x0f) - 1;
    tm.tm_mday = m_modDate & 0x1f;
    tm.tm_hour = m_modTime >> 11;
    tm.tm_min = (m_modTime >> 5) & 0x3f;
    tm.tm_sec = (m_modTime & 0x1f) * 2;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void CZipFileHeader::SetTime(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // The year field counts from 1980 and cannot go below it, so earlier times become the earliest
    // value the fields can hold.
    if (tm.tm_year < 80) {
        tm.tm_year = 80;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    }
    m_modDate =
        static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Odd seconds are rounded down: 59 is stored as 29 and reads back as 58.
    m_modTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// fields points at the CRC-32, the compressed size and the uncompressed size, four bytes each, in
// that order.
bool CZipFileHeader::MatchesDescriptor(const unsigned char* fields) const {
    return nym::ReadLe32(fields) == m_crc32 && nym::ReadLe32(fields + 4) == m_comprSize &&
           nym::ReadLe32(fields + 8) == m_uncomprSize;
}
