#include "ZipFileHeader.h"

#include "ZipException.h"
#include "ZipStorage.h"
#include "platform/Endian.h"

#include <cstring>
#include <vector>

int CZipFileHeader::UnixMode() const {
    if ((m_versionMadeBy >> 8) != 3)
        return -1;
    uint32_t mode = m_externalAttr >> 16;
    return mode ? static_cast<int>(mode) : -1;
}

bool CZipFileHeader::HasPlausibleSizes() const {
    constexpr uint64_t kMaxSize = uint64_t{64} << 30, kFreeSize = uint64_t{1} << 20;
    constexpr uint64_t kMaxRatio = 1000;
    const uint64_t packed = m_comprSize, unpacked = m_uncomprSize;
    return unpacked <= kMaxSize && (unpacked <= kFreeSize || unpacked <= packed * kMaxRatio);
}

void CZipFileHeader::ConvertToWindows() {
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
    return kCentralSize + m_name.GetSize() + m_extraField.GetSize() + m_comment.GetSize();
}

void CZipFileHeader::Read(CZipStorage& storage) {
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
    m_name.Allocate(nameSize);
    m_extraField.Allocate(extraSize);
    m_comment.Allocate(commentSize);
    storage.Read(m_name.Data(), nameSize, true);
    storage.Read(m_extraField.Data(), extraSize, true);
    storage.Read(m_comment.Data(), commentSize, true);
}

bool CZipFileHeader::CheckLocal(const unsigned char* local) const {
    if (nym::ReadLe32(local) != kLocalSignature)
        return false;
    const uint16_t flags = nym::ReadLe16(local + 6);
    const uint16_t method = nym::ReadLe16(local + 8);
    if (flags != m_flags || method != m_method || (method != 0 && method != 8))
        return false;
    if (nym::ReadLe16(local + 26) != m_name.GetSize())
        return false;
    if (!(flags & 8) &&
        (nym::ReadLe32(local + 14) != m_crc32 || nym::ReadLe32(local + 18) != m_comprSize ||
         nym::ReadLe32(local + 22) != m_uncomprSize))
        return false;
    return true;
}

bool CZipFileHeader::PrepareData(int level, bool dataDescriptor, bool encrypted) {
    m_signature = kCentralSignature;
    m_internalAttr = 0;
    // The high byte says which system the attributes belong to; it is kept
    // for entries that carry Unix modes.
    m_versionMadeBy = static_cast<uint16_t>((m_versionMadeBy & 0xff00) | 20);
    m_versionNeeded = 20;
    m_crc32 = 0;
    m_comprSize = 0;
    m_uncomprSize = 0;
    if (level == 0 || IsDirectory())
        m_method = 0;
    else if (m_method != 0 && m_method != 8)
        m_method = 8;
    m_flags = 0;
    if (m_method == 8) {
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
        m_flags |= 9;
        m_comprSize = 12;
    }
    return m_name.GetSize() <= 0xffff && m_extraField.GetSize() <= 0xffff &&
           m_comment.GetSize() <= 0xffff;
}

void CZipFileHeader::WriteLocal(CZipStorage& storage) const {
    std::vector<unsigned char> buf(kLocalSize + m_name.GetSize() + m_extraField.GetSize());
    unsigned char* p = buf.data();
    nym::WriteLe32(p, kLocalSignature);
    nym::WriteLe16(p + 4, m_versionNeeded);
    nym::WriteLe16(p + 6, m_flags);
    nym::WriteLe16(p + 8, m_method);
    nym::WriteLe16(p + 10, m_modTime);
    nym::WriteLe16(p + 12, m_modDate);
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
    nym::WriteLe16(p + 28, static_cast<uint16_t>(m_name.GetSize()));
    nym::WriteLe16(p + 30, static_cast<uint16_t>(m_extraField.GetSize()));
    nym::WriteLe16(p + 32, static_cast<uint16_t>(m_comment.GetSize()));
    nym::WriteLe16(p + 34, m_diskStart);
    nym::WriteLe16(p + 36, m_internalAttr);
    nym::WriteLe32(p + 38, m_externalAttr);
    nym::WriteLe32(p + 42, m_offset);
    unsigned char* q = p + kCentralSize;
    for (const CZipAutoBuffer* b : {&m_name, &m_extraField, &m_comment}) {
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
    if (tm.tm_year < 80) {
        tm.tm_year = 80;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    }
    m_modDate =
        static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    m_modTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

bool CZipFileHeader::MatchesDescriptor(const unsigned char* fields) const {
    return nym::ReadLe32(fields) == m_crc32 && nym::ReadLe32(fields + 4) == m_comprSize &&
           nym::ReadLe32(fields + 8) == m_uncomprSize;
}
