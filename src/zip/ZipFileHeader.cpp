#include "ZipFileHeader.h"

#include "ZipException.h"
#include "ZipStorage.h"

int CZipFileHeader::UnixMode() const {
    if ((m_versionMadeBy >> 8) != 3)
        return -1;
    uint32_t mode = m_externalAttr >> 16;
    return mode ? static_cast<int>(mode) : -1;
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
    m_signature = GetU32(buf);
    if (m_signature != kCentralSignature)
        storage.ThrowError(CZipException::badZipFile);
    m_versionMadeBy = GetU16(buf + 4);
    m_versionNeeded = GetU16(buf + 6);
    m_flags = GetU16(buf + 8);
    m_method = GetU16(buf + 10);
    m_modTime = GetU16(buf + 12);
    m_modDate = GetU16(buf + 14);
    m_crc32 = GetU32(buf + 16);
    m_comprSize = GetU32(buf + 20);
    m_uncomprSize = GetU32(buf + 24);
    const uint16_t nameSize = GetU16(buf + 28);
    const uint16_t extraSize = GetU16(buf + 30);
    const uint16_t commentSize = GetU16(buf + 32);
    m_diskStart = GetU16(buf + 34);
    m_internalAttr = GetU16(buf + 36);
    m_externalAttr = GetU32(buf + 38);
    m_offset = GetU32(buf + 42);
    m_name.Allocate(nameSize);
    m_extraField.Allocate(extraSize);
    m_comment.Allocate(commentSize);
    storage.Read(m_name.Data(), nameSize, true);
    storage.Read(m_extraField.Data(), extraSize, true);
    storage.Read(m_comment.Data(), commentSize, true);
}

bool CZipFileHeader::CheckLocal(const unsigned char* local) const {
    if (GetU32(local) != kLocalSignature)
        return false;
    const uint16_t flags = GetU16(local + 6);
    const uint16_t method = GetU16(local + 8);
    if (flags != m_flags || method != m_method || (method != 0 && method != 8))
        return false;
    if (GetU16(local + 26) != m_name.GetSize())
        return false;
    if (!(flags & 8) && (GetU32(local + 14) != m_crc32 || GetU32(local + 18) != m_comprSize ||
                         GetU32(local + 22) != m_uncomprSize))
        return false;
    return true;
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
    m_modDate = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    m_modTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}
