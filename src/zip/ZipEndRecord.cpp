/*
 * Finds the end-of-central-directory record by scanning a file's last bytes backwards, in
 * overlapping chunks read through the caller's callback. It also decodes the record's
 * little-endian fields.
 */
#include "ZipEndRecord.h"

#include "platform/Endian.h"

#include <algorithm>
#include <vector>

namespace ZipEndRecord {

std::optional<size_t> Find(const unsigned char* tail, size_t size) {
    // Tries offsets from size - 22, the last one with a whole record after it, down to 0. For
    // example, size 30 tries 8 through 0. A buffer shorter than 22 bytes is never searched.
    for (size_t i = size >= kSize ? size - kSize + 1 : 0; i-- > 0;)
        if (nym::ReadLe32(tail + i) == kSignature)
            return i;
    return std::nullopt;
}

Search Locate(uint64_t length,
              const std::function<bool(uint64_t offset, unsigned char* out, size_t count)>& read,
              uint64_t* at) {
    const uint64_t lowest = length - std::min<uint64_t>(length, kMaxSearch);
    std::vector<unsigned char> chunk(kSearchChunk);
    for (uint64_t chunkEnd = length; chunkEnd > lowest;) {
        const size_t size =
            static_cast<size_t>(std::min<uint64_t>(kSearchChunk, chunkEnd - lowest));
        const uint64_t start = chunkEnd - size;
        if (!read(start, chunk.data(), size))
            return Search::unreadable;
        if (const std::optional<size_t> found = Find(chunk.data(), size)) {
            *at = start + *found;
            return Search::found;
        }
        if (start == lowest)
            break;
        // The next chunk ends 21 bytes past this one's start, so a record across the border lies
        // whole in it. A full chunk thus moves back 32747 bytes.
        chunkEnd = start + kSize - 1;
    }
    return Search::absent;
}

Fields Read(const unsigned char* record) {
    Fields f;
    f.thisDisk = nym::ReadLe16(record + 4);
    f.diskWithDirectory = nym::ReadLe16(record + 6);
    f.diskEntries = nym::ReadLe16(record + 8);
    f.totalEntries = nym::ReadLe16(record + 10);
    f.directorySize = nym::ReadLe32(record + 12);
    f.directoryOffset = nym::ReadLe32(record + 16);
    f.commentSize = nym::ReadLe16(record + 20);
    return f;
}

} // namespace ZipEndRecord
