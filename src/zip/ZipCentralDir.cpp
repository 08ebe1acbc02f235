#include "ZipCentralDir.h"

#include "ZipEndRecord.h"
#include "ZipException.h"
#include "ZipStorage.h"
#include "platform/Endian.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstring>

uint64_t CZipCentralDir::LocateEnd(CZipStorage& storage) {
    uint64_t at = 0;
    const auto read = [&storage](uint64_t offset, unsigned char* out, size_t count) {
        storage.m_file.Seek(static_cast<int64_t>(offset), nym::CFile::begin);
        return storage.m_file.Read(out, count) == count;
    };
    const ZipEndRecord::Search search = ZipEndRecord::Locate(storage.m_file.GetLength(), read, &at);
    if (search == ZipEndRecord::Search::unreadable)
        storage.ThrowError(CZipException::badZipFile);
    if (search == ZipEndRecord::Search::absent)
        storage.ThrowError(CZipException::notZipFile);
    return at;
}

void CZipCentralDir::Read(CZipStorage& storage) {
    m_endPosition = LocateEnd(storage);
    storage.m_file.Seek(static_cast<int64_t>(m_endPosition), nym::CFile::begin);
    unsigned char end[ZipEndRecord::kSize];
    if (storage.m_file.Read(end, ZipEndRecord::kSize) != ZipEndRecord::kSize)
        storage.ThrowError(CZipException::badZipFile);
    const ZipEndRecord::Fields record = ZipEndRecord::Read(end);
    m_thisDisk = record.thisDisk;
    m_diskWithCD = record.diskWithDirectory;
    m_diskEntriesNo = record.diskEntries;
    m_entriesNumber = record.totalEntries;
    m_size = record.directorySize;
    m_offset = record.directoryOffset;
    const uint16_t commentSize = record.commentSize;

    storage.UpdateSpanMode(m_thisDisk);
    // The record is read from the last volume: the directory lies on a volume
    // up to it. A damaged record read as an empty archive would make a patch
    // that applies nothing without an error.
    if (m_diskWithCD > m_thisDisk || m_diskEntriesNo > m_entriesNumber ||
        (!storage.IsSpanMode() && m_diskEntriesNo != m_entriesNumber))
        storage.ThrowError(CZipException::badZipFile);
    if (m_diskWithCD == m_thisDisk && m_endPosition < static_cast<uint64_t>(m_offset) + m_size)
        storage.ThrowError(CZipException::badZipFile);
    m_comment.Allocate(commentSize);
    if (commentSize && storage.m_file.Read(m_comment.Data(), commentSize) != commentSize)
        storage.ThrowError(CZipException::badZipFile);
    m_bytesBeforeZip =
        storage.IsSpanMode() ? 0 : static_cast<uint32_t>(m_endPosition - m_offset - m_size);
    if ((m_size == 0) != (m_entriesNumber == 0))
        storage.ThrowError(CZipException::badZipFile);
    // Every record takes at least 46 bytes: a count the directory cannot
    // hold is refused before anything is allocated for it.
    if (static_cast<uint64_t>(m_entriesNumber) * CZipFileHeader::kCentralSize > m_size)
        storage.ThrowError(CZipException::badZipFile);

    m_onDisk = true;
    // A record naming another disk than the last volume names volumes that
    // are not there: the one before it is opened, a file error when missing.
    if (storage.IsSpanMode())
        storage.ChangeDisk(m_thisDisk - 1);
    storage.ChangeDisk(m_diskWithCD);
    if (static_cast<uint64_t>(m_offset) > storage.m_file.GetLength())
        storage.ThrowError(CZipException::badZipFile);
    if (m_size == 0)
        return;
    storage.m_file.Seek(static_cast<int64_t>(m_bytesBeforeZip) + m_offset, nym::CFile::begin);
    m_headers.clear();
    m_findArray.clear();
    m_headers.reserve(m_entriesNumber);
    for (int i = 0; i < m_entriesNumber; ++i) {
        auto header = std::make_unique<CZipFileHeader>();
        header->Read(storage);
        header->m_rawName = m_rawNames;
        header->DecodeName();
        if (m_convertNames && !header->m_rawName)
            header->ConvertToWindows();
        m_headers.push_back(std::move(header));
    }
    if (m_findFastEnabled)
        BuildFindFastArray();
}

void CZipCentralDir::RemoveFromDisk(CZipStorage& storage) {
    if (!m_onDisk)
        return;
    storage.Flush();
    storage.m_file.SetLength(static_cast<uint64_t>(m_bytesBeforeZip) + m_offset);
    m_onDisk = false;
}

void CZipCentralDir::Write(CZipStorage& storage) {
    storage.Flush();
    storage.m_file.Seek(0, nym::CFile::end);
    m_entriesNumber = static_cast<uint16_t>(m_headers.size());
    m_diskWithCD = static_cast<uint16_t>(storage.m_currentDisk);
    m_offset = static_cast<uint32_t>(storage.GetPosition() - m_bytesBeforeZip);
    m_size = 0;
    m_diskEntriesNo = 0;
    for (auto& header : m_headers) {
        if (m_convertNames && !header->m_rawName)
            header->ConvertToZip();
        header->WriteCentral(storage);
        m_size += header->GetSize();
        ++m_diskEntriesNo;
    }
    m_thisDisk = static_cast<uint16_t>(storage.m_currentDisk);
    std::vector<unsigned char> end(ZipEndRecord::kSize + m_comment.GetSize());
    nym::WriteLe32(end.data(), ZipEndRecord::kSignature);
    nym::WriteLe16(end.data() + 4, m_thisDisk);
    nym::WriteLe16(end.data() + 6, m_diskWithCD);
    nym::WriteLe16(end.data() + 8, m_diskEntriesNo);
    nym::WriteLe16(end.data() + 10, m_entriesNumber);
    nym::WriteLe32(end.data() + 12, m_size);
    nym::WriteLe32(end.data() + 16, m_offset);
    nym::WriteLe16(end.data() + 20, static_cast<uint16_t>(m_comment.GetSize()));
    if (m_comment.GetSize())
        std::memcpy(end.data() + ZipEndRecord::kSize, m_comment.Data(), m_comment.GetSize());
    storage.Write(end.data(), static_cast<uint32_t>(end.size()));
    storage.Flush();
}

void CZipCentralDir::Clear() {
    m_headers.clear();
    m_findArray.clear();
    m_comment.Release();
    m_localExtraField.Release();
    m_currentHeader = nullptr;
    m_onDisk = false;
    m_bytesBeforeZip = 0;
    m_thisDisk = m_diskWithCD = m_diskEntriesNo = m_entriesNumber = 0;
    m_size = m_offset = 0;
    m_endPosition = 0;
}

std::string_view CZipCentralDir::FindName(const CZipFindFast& element) const {
    if (m_decryptedLookup)
        return element.header->m_lookupName;
    const CZipAutoBuffer& name = element.header->m_name;
    return std::string_view(name.Data() ? name.Data() : "", name.GetSize());
}

// Names are compared as bytes: the platform's code-page collation is the
// byte order in the launcher's "C" locale.
int CZipCentralDir::Compare(std::string_view a, std::string_view b, bool caseSensitive) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = static_cast<unsigned char>(a[i]);
        int y = static_cast<unsigned char>(b[i]);
        if (!caseSensitive) {
            x = static_cast<unsigned char>(nym::LowerAscii(a[i]));
            y = static_cast<unsigned char>(nym::LowerAscii(b[i]));
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The index is sorted without regard to case first and by the exact bytes
// second: one order in which both a case-blind and an exact lookup find every
// match by halving.
int CZipCentralDir::Order(std::string_view a, std::string_view b) {
    const int blind = Compare(a, b, false);
    return blind != 0 ? blind : Compare(a, b, true);
}

void CZipCentralDir::InsertFindFastElement(CZipFileHeader* header, uint16_t index) {
    const CZipFindFast element{header, index};
    const std::string_view name = FindName(element);
    // Before the first element not below it: an equal, older name comes after.
    const auto at =
        std::partition_point(m_findArray.begin(), m_findArray.end(),
                             [&](const CZipFindFast& e) { return Order(FindName(e), name) < 0; });
    m_findArray.insert(at, element);
}

void CZipCentralDir::BuildFindFastArray() {
    // Sorting once gives what inserting every header in directory order
    // gives (a later equal name before an earlier one) without moving the
    // array for each of up to 65535 insertions.
    m_findArray.clear();
    m_findArray.reserve(m_headers.size());
    for (size_t i = 0; i < m_headers.size(); ++i)
        m_findArray.push_back({m_headers[i].get(), static_cast<uint16_t>(i)});
    std::sort(m_findArray.begin(), m_findArray.end(),
              [this](const CZipFindFast& a, const CZipFindFast& b) {
                  const int c = Order(FindName(a), FindName(b));
                  return c != 0 ? c < 0 : a.index > b.index;
              });
}

int CZipCentralDir::FindFileNameIndex(const std::string& name, bool caseSensitive) const {
    // The first match in the order is the newest entry of that name.
    const auto match = [&](const CZipFindFast& e) {
        return caseSensitive ? Order(FindName(e), name) : Compare(FindName(e), name, false);
    };
    const auto at = std::partition_point(m_findArray.begin(), m_findArray.end(),
                                         [&](const CZipFindFast& e) { return match(e) < 0; });
    return at != m_findArray.end() && match(*at) == 0 ? at->index : -1;
}
