/*
 * Gives repair code random access to a zip archive on the patch server, split volumes included, by
 * fetching only the byte ranges it needs into full-size scratch files. CRemoteArchive probes the
 * final N.zip and reads its end record to learn how many .zNN volumes precede it. It probes each
 * of those volumes and lays them all out end to end as one offset space. Ensure fetches ranges not
 * yet held and Read reads from the scratch files, so Ensure must come first. CInnerArchive does
 * the same for an archive stored inside another source. The free functions use both calls to bring
 * in a central directory or one entry.
 */
#include "updater/repair/RemoteArchive.h"

#include "platform/Endian.h"
#include "updater/formats/RevisionLists.h"
#include "zip/ZipEndRecord.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kEndRecordSize = ZipEndRecord::kSize;
constexpr uint64_t kFirstTail = 4096; // the end record of an archive without comment
constexpr uint64_t kLongestTail = ZipEndRecord::kMaxSearch; // with the longest comment

// "Content-Range: bytes A-B/TOTAL" of a 206 answer.
bool ContentRange(const std::string& headers, uint64_t* from, uint64_t* total) {
    nym::CContentRange range;
    if (!nym::ParseContentRange(headers, &range) || !range.complete)
        return false;
    *from = range.first;
    *total = range.total;
    return true;
}

// The end record's place in a source: searched backwards in its tail.
uint64_t FindEndRecord(IRangeSource& source) {
    const uint64_t size = source.Size();
    // Searches the last 4096 bytes first, then the longest tail a comment allows, each cut to the
    // source size. A source no larger than a tail is searched once, whole. The result is absolute:
    // size - tail plus the place found in the tail.
    for (uint64_t tail : {kFirstTail, kLongestTail}) {
        tail = std::min(tail, size);
        source.Ensure(size - tail, tail);
        std::vector<unsigned char> bytes(tail);
        source.Read(size - tail, bytes.data(), tail);
        if (const std::optional<size_t> at = ZipEndRecord::Find(bytes.data(), bytes.size()))
            return size - tail + *at;
        if (tail == size)
            break;
    }
    throw CRepairError{source.Path() + ": no end of central directory"};
}

} // namespace

bool CRemoteArchive::Volume::Has(uint64_t from, uint64_t to) const {
    // True only when a single stored interval covers [from, to). Adjacent intervals that cover it
    // together do not count, so the range is fetched again. An empty range counts as present.
    for (const auto& [a, b] : present)
        if (a <= from && to <= b)
            return true;
    return from >= to;
}

CRemoteArchive::CRemoteArchive(CSources& sources, const std::string& name,
                               const std::string& scratchFolder, uint64_t& fetched,
                               nym::IProgress* progress)
    : m_sources(sources), m_scratch(scratchFolder), m_fetched(fetched), m_progress(progress) {
    // The final part comes first because its end record says how many volumes precede it.
    m_volumes.push_back(NewVolume(name, false));
    Probe(m_volumes.back());
    unsigned char record[kEndRecordSize];
    Read(FindEndRecord(*this), record, sizeof record);
    const uint16_t disks = ZipEndRecord::Read(record).thisDisk; // the number of the last disk
    // Unsigned, the end record is all there is: held to what a history line
    // may name, so that it cannot ask for thousands of volumes.
    if (disks > kVolumeLimit)
        throw CRepairError{name + ": claims " + std::to_string(disks + 1) + " volumes", true};
    // Volume names come from the final part's stem: "8.zip" with 2 disks gives "8.z01" and
    // "8.z02".
    const std::string stem = name.substr(0, name.size() - 4);
    for (uint16_t d = 0; d < disks; ++d) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".z%02u", static_cast<unsigned>(d + 1));
        // Inserting at index d keeps the order .z01, .z02, ..., N.zip, with the final part still
        // at back(). Probe therefore treats each of these as not last and asks only its first
        // bytes.
        m_volumes.insert(m_volumes.begin() + d, NewVolume(stem + suffix, true));
        Probe(m_volumes[d]);
    }
    // Volume sizes 100, 100 and 50 give starts 0, 100 and 200, and a Size of 250.
    uint64_t start = 0;
    for (Volume& v : m_volumes) {
        v.start = start;
        start += v.size;
    }
}

CRemoteArchive::Volume CRemoteArchive::NewVolume(const std::string& remote,
                                                 bool wrongAnswer) const {
    Volume v;
    v.remote = remote;
    v.path = m_scratch + remote;
    // With signed sources, a volume must be listed in the manifest, and its size is kept so the
    // probe can check it.
    if (m_sources.Signed()) {
        // Nothing unsigned is asked for: an end record claiming volumes the
        // release does not have costs no request and no file.
        const CReleaseManifest* manifest = m_sources.Manifest();
        const ReleaseFile* file = manifest ? manifest->Find(remote) : nullptr;
        if (!file)
            throw CRepairError{remote + ": not in the signed release", wrongAnswer};
        v.signedSize = file->size;
    }
    return v;
}

uint64_t CRemoteArchive::Size() const {
    return m_volumes.back().start + m_volumes.back().size;
}

uint64_t CRemoteArchive::VolumeStart(uint16_t disk) const {
    // disk counts from 0 as in the zip records. Volume index and disk number agree because the
    // volumes are stored in order.
    if (disk >= m_volumes.size())
        throw CRepairError{Path() + ": no volume " + std::to_string(disk + 1)};
    return m_volumes[disk].start;
}

std::unique_ptr<nym::CHttpRequest> CRemoteArchive::Ask(const Volume& volume,
                                                       const std::string& headers) {
    std::string failure;
    auto answer = m_sources.Request(volume.remote, headers, &failure);
    if (!answer) // every address was asked
        throw CRepairError{failure, false};
    return answer;
}

namespace {

// The range a probe asks for in a volume of size bytes: the tail of the last
// volume (the first thing a repair reads anyway), the first bytes of another
// (where a split archive's mark is).
std::pair<uint64_t, uint64_t> ProbeRange(uint64_t size, bool last) {
    // For size 10000, the last volume gives [5904, 10000) and any other gives [0, 4). A smaller
    // size gives the whole volume.
    return last ? std::make_pair(size - std::min(kFirstTail, size), size)
                : std::make_pair(uint64_t{0}, std::min<uint64_t>(4, size));
}

std::string RangeHeader(uint64_t from, uint64_t to) {
    // The header's end is inclusive, hence to - 1: [0, 4) is asked as bytes=0-3.
    return "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to - 1) + "\r\n";
}

} // namespace

void CRemoteArchive::Probe(Volume& volume) {
    // Without a signed size, the last volume asks for its final 4096 bytes as a suffix range. With
    // a signed size, the same bytes are asked by explicit offsets, and a size of 0 is refused
    // before any request.
    const bool last = &volume == &m_volumes.back();
    std::string headers = last ? "Range: bytes=-" + std::to_string(kFirstTail) + "\r\n"
                               : std::string("Range: bytes=0-3\r\n");
    if (volume.signedSize) {
        if (*volume.signedSize == 0)
            throw CRepairError{volume.remote + ": empty in the signed release", false};
        const auto [from, to] = ProbeRange(*volume.signedSize, last);
        headers = RangeHeader(from, to);
    }
    const auto answer = Ask(volume, headers);
    nym::CHttpRequest& request = *answer;
    nym::CContentRange range;
    uint64_t total = 0;
    bool whole = false;
    // A 206 gives the total from its range header. A 200 with a length means the server sent the
    // whole volume.
    if (request.StatusCode() == 206 && nym::ParseContentRange(request.RawHeaders(), &range) &&
        range.complete) {
        total = range.total;
    } else if (request.StatusCode() == 200 && request.ContentLength(&total)) {
        whole = true;
    } else {
        // A status of 300 or more: no address served it.
        throw CRepairError{volume.remote + ": HTTP " + std::to_string(request.StatusCode()),
                           request.StatusCode() < 300};
    }
    if (volume.signedSize && total != *volume.signedSize)
        throw CRepairError{volume.remote + ": not the size the signed release gives"};
    // Only what was asked for is kept, whatever the answer announces.
    const auto [from, to] = whole ? std::make_pair(uint64_t{0}, total) : ProbeRange(total, last);
    // For a partial answer, the range is recomputed from the announced total, and the answer must
    // start where that range starts.
    if (!whole && range.first != from)
        throw CRepairError{volume.remote + ": another range than the one asked for"};
    // Once any answer comes whole, later fetches ask without a Range header.
    m_noRanges = m_noRanges || whole;
    volume.size = total;
    {
        // The scratch file is created at full size, so each range is written at its own offset.
        nym::CFile file(volume.path, nym::CFile::modeCreate | nym::CFile::modeReadWrite |
                                         nym::CFile::plainFileOnly);
        file.SetLength(volume.size);
    }
    Store(volume, request, from, to);
}

void CRemoteArchive::Store(Volume& volume, nym::CHttpRequest& request, uint64_t from, uint64_t to) {
    nym::CFile file(volume.path, nym::CFile::modeReadWrite | nym::CFile::modeNoTruncate |
                                     nym::CFile::plainFileOnly);
    file.Seek(static_cast<int64_t>(from), nym::CFile::begin);
    std::vector<char> buffer(1 << 16);
    uint64_t got = 0;
    // Counted as they arrive: an answer cut short by an error cost its bytes too.
    for (size_t n; got < to - from && (n = request.Read(buffer.data(), buffer.size())) > 0;) {
        m_fetched += n;
        // Bytes beyond the range are counted in m_fetched but not written.
        n = static_cast<size_t>(std::min<uint64_t>(n, to - from - got));
        file.Write(buffer.data(), n);
        got += n;
        // A large range takes its time: the bar shows it coming.
        if (m_progress)
            m_progress->Current(got, to - from);
    }
    // A short answer throws before its range is recorded, so Has never reports bytes that did not
    // arrive.
    if (got != to - from)
        throw CRepairError{volume.remote + ": the answer was cut short"};
    volume.present.emplace_back(from, to);
}

void CRemoteArchive::Fetch(Volume& volume, uint64_t from, uint64_t to) {
    const auto answer = Ask(volume, m_noRanges ? std::string() : RangeHeader(from, to));
    nym::CHttpRequest& request = *answer;
    uint64_t start = 0, total = 0, length = 0;
    // A 206 must start at from and give the volume's known total. Otherwise a 200 must be exactly
    // the volume's size: it is stored whole and turns ranges off for the rest of the run.
    if (request.StatusCode() == 206 && ContentRange(request.RawHeaders(), &start, &total) &&
        start == from && total == volume.size) {
        Store(volume, request, from, to);
    } else if (request.StatusCode() == 200) {
        // No ranges here: the whole volume, once, and only an answer of its size.
        if (!request.ContentLength(&length) || length != volume.size)
            throw CRepairError{volume.remote + ": a whole answer of another size"};
        m_noRanges = true;
        Store(volume, request, 0, volume.size);
    } else {
        // A status of 300 or more: no address served it.
        throw CRepairError{volume.remote + ": HTTP " + std::to_string(request.StatusCode()),
                           request.StatusCode() < 300};
    }
}

void CRemoteArchive::Ensure(uint64_t offset, uint64_t length) {
    // Splits an absolute range over the volumes it crosses. With starts 0 and 100, Ensure(90, 20)
    // fetches [90, 100) of the first and [0, 10) of the second, each only when not already held.
    if (offset + length > Size())
        throw CRepairError{Path() + ": a range beyond the archive's end"};
    for (Volume& v : m_volumes) {
        const uint64_t from = std::max(offset, v.start);
        const uint64_t to = std::min(offset + length, v.start + v.size);
        if (from < to && !v.Has(from - v.start, to - v.start))
            Fetch(v, from - v.start, to - v.start);
    }
}

void CRemoteArchive::Read(uint64_t offset, void* out, size_t length) {
    auto* bytes = static_cast<char*>(out);
    for (const Volume& v : m_volumes) {
        // Fetches nothing, only reads scratch files. Each volume's part lands at from - offset in
        // the output.
        const uint64_t from = std::max(offset, v.start);
        const uint64_t to = std::min<uint64_t>(offset + length, v.start + v.size);
        if (from >= to)
            continue;
        nym::CFile file(v.path, nym::CFile::modeRead);
        file.Seek(static_cast<int64_t>(from - v.start), nym::CFile::begin);
        if (file.Read(bytes + (from - offset), to - from) != to - from)
            throw CRepairError{v.path + ": short read"};
    }
}

CInnerArchive::CInnerArchive(IRangeSource& outer, uint64_t start, uint64_t size,
                             const std::string& path)
    : m_outer(outer), m_start(start), m_size(size), m_path(path) {
    // The scratch file takes the inner archive's size; start is the inner archive's offset within
    // the outer source.
    m_file.Open(path,
                nym::CFile::modeCreate | nym::CFile::modeReadWrite | nym::CFile::plainFileOnly);
    m_file.SetLength(size);
}

void CInnerArchive::Ensure(uint64_t offset, uint64_t length) {
    if (offset + length > m_size)
        throw CRepairError{m_path + ": a range beyond the archive's end"};
    // The range is copied from the outer source on every call, even when copied before. A length
    // of 0 copies nothing.
    m_outer.Ensure(m_start + offset, length);
    // In blocks: a large entry never sits in memory whole.
    std::vector<char> bytes(std::min<uint64_t>(length, 1 << 20));
    m_file.Seek(static_cast<int64_t>(offset), nym::CFile::begin);
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), length - done));
        m_outer.Read(m_start + offset + done, bytes.data(), n);
        m_file.Write(bytes.data(), n);
        done += n;
    }
}

// Reads only from the scratch file, so Ensure must have copied the range first.
void CInnerArchive::Read(uint64_t offset, void* out, size_t length) {
    m_file.Seek(static_cast<int64_t>(offset), nym::CFile::begin);
    if (m_file.Read(out, length) != length)
        throw CRepairError{m_path + ": short read"};
}

void EnsureDirectory(IRangeSource& source) {
    const uint64_t at = FindEndRecord(source);
    unsigned char record[kEndRecordSize];
    source.Read(at, record, sizeof record);
    const ZipEndRecord::Fields fields = ZipEndRecord::Read(record);
    // The directory's absolute place is the start of its disk plus its offset within that disk.
    source.Ensure(source.VolumeStart(fields.diskWithDirectory) + fields.directoryOffset,
                  fields.directorySize);
}

uint64_t EntryDataStart(IRangeSource& source, uint16_t disk, uint32_t offset) {
    const uint64_t local = source.VolumeStart(disk) + offset;
    unsigned char header[30];
    source.Ensure(local, sizeof header);
    source.Read(local, header, sizeof header);
    // A local header is 30 fixed bytes, followed by a name and an extra field whose lengths sit at
    // bytes 26 and 28. A 12-byte name with no extra field puts the data at local + 42.
    return local + sizeof header + nym::ReadLe16(header + 26) + nym::ReadLe16(header + 28);
}

void EnsureEntry(IRangeSource& source, uint16_t disk, uint32_t offset, uint32_t comprSize,
                 bool descriptor) {
    const uint64_t local = source.VolumeStart(disk) + offset;
    const uint64_t data = EntryDataStart(source, disk, offset);
    // rest covers the name, the extra field, the compressed data and a 16-byte descriptor when one
    // follows. The min keeps the range within the bytes the source holds after the fixed header.
    const uint64_t rest = data - local - 30 + uint64_t{comprSize} + (descriptor ? 16 : 0);
    source.Ensure(local + 30, std::min(rest, source.Size() - local - 30));
}
