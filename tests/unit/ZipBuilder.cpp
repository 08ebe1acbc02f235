/*
 * Turns a BuiltArchive into zip bytes in one pass. Each entry's payload is picked (the data as
 * given, a raw deflate of it, or a caller-supplied stream) and may be enciphered with CZipCrypto
 * behind a 12-byte header. The entry is then written as a local record, while its central record
 * builds up in a second buffer. After the last entry, the central buffer and an end record are
 * appended. Any CRC, size, count or offset can be replaced through the override fields, so tests
 * can build archives whose records disagree.
 */
#include "ZipBuilder.h"

#include "zip/ZipCrypto.h"

#include <zlib.h>

namespace kxtest {

namespace {

// Little-endian, low byte first; U32 is two U16 halves, so the full 32-bit value goes out in four
// bytes, least significant first.
void U16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void U32(std::string& out, uint32_t v) {
    U16(out, v & 0xffff);
    U16(out, v >> 16);
}

} // namespace

// zlib's crc32 started from 0, so the result is the CRC of data alone and matches what zip records
// store.
uint32_t Crc32(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The CZipCrypto is local to each call, so equal passwords and inputs always give equal output,
// and one call's cipher state never leaks into the next.
std::string Encrypt(const std::string& password, const std::string& plain) {
    CZipCrypto crypto;
    crypto.Init(password.data(), password.size());
    std::string out = plain;
    crypto.Encode(out.data(), out.size());
    return out;
}

// Negative window bits make zlib write raw deflate, with no zlib header or trailer, as zip method
// 8 stores it. The buffer is deflateBound plus slack, so a single Z_FINISH call ends the stream;
// the string is then cut to total_out.
std::string Deflate(const std::string& data) {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string BuildZip(const BuiltArchive& archive) {
    std::string out = archive.prefix;
    std::string central;
    const size_t base = archive.prefix.size();
    for (const BuiltEntry& e : archive.entries) {
        // CRC and uncompressed size still come from data, so a custom stream may deliberately
        // disagree with them.
        std::string payload = !e.deflate ? e.data : e.stream.empty() ? Deflate(e.data) : e.stream;
        uint16_t flags = e.flags | (e.descriptor ? 8 : 0);
        const uint32_t crc = e.crc >= 0 ? static_cast<uint32_t>(e.crc) : Crc32(e.data);
        // A password sets flag bit 0 and prepends a 12-byte header, enciphered together with the
        // payload: ten filler bytes, the CRC's third byte, then a check byte. The check byte is
        // the time's high byte when bit 3 is set, including a bit 3 that came from e.flags, and
        // the CRC's high byte otherwise.
        if (!e.password.empty()) {
            flags |= 1;
            std::string header = "0123456789";
            header.push_back(static_cast<char>(crc >> 16));
            header.push_back(static_cast<char>((flags & 8) ? e.time >> 8 : crc >> 24));
            payload = Encrypt(e.password, header + payload);
        }
        // Taken after encryption, so for an enciphered entry compr counts the 12 header bytes as
        // well.
        const uint32_t compr = e.comprSize >= 0 ? static_cast<uint32_t>(e.comprSize)
                                                : static_cast<uint32_t>(payload.size());
        const uint32_t uncompr = e.uncomprSize >= 0 ? static_cast<uint32_t>(e.uncomprSize)
                                                    : static_cast<uint32_t>(e.data.size());
        const uint16_t method = e.deflate ? 8 : 0;
        // Measured from the end of prefix, so stub bytes before the archive do not shift recorded
        // offsets.
        const uint32_t offset = static_cast<uint32_t>(out.size() - base);
        U32(out, 0x04034b50);
        U16(out, 20);
        U16(out, flags);
        U16(out, method);
        U16(out, e.time);
        U16(out, e.date);
        // With a descriptor the local CRC and sizes are zero and the real values follow the data.
        // localComprSize changes only the local record; the central record and descriptor keep
        // compr.
        const bool deferred = e.descriptor;
        U32(out, deferred ? 0 : crc);
        U32(out, deferred
                     ? 0
                     : (e.localComprSize >= 0 ? static_cast<uint32_t>(e.localComprSize) : compr));
        U32(out, deferred ? 0 : uncompr);
        U16(out, static_cast<uint32_t>(e.name.size()));
        U16(out, static_cast<uint32_t>(e.extra.size()));
        out += e.name;
        out += e.extra;
        out += payload;
        if (e.descriptor) {
            if (e.descriptorSignature)
                U32(out, 0x08074b50);
            // A nonzero descriptorCrcXor makes the descriptor's CRC differ from the central
            // record's.
            U32(out, crc ^ e.descriptorCrcXor);
            U32(out, compr);
            U32(out, uncompr);
        }
        // The central record repeats the local fields and adds madeBy, externalAttr and the local
        // offset. The three zero fields are the comment length, the starting disk and the internal
        // attributes.
        U32(central, 0x02014b50);
        U16(central, e.madeBy);
        U16(central, 20);
        U16(central, flags);
        U16(central, method);
        U16(central, e.time);
        U16(central, e.date);
        U32(central, crc);
        U32(central, compr);
        U32(central, uncompr);
        U16(central, static_cast<uint32_t>(e.name.size()));
        U16(central, static_cast<uint32_t>(e.extra.size()));
        U16(central, 0);
        U16(central, 0);
        U16(central, 0);
        U32(central, e.externalAttr);
        U32(central, offset);
        central += e.name;
        central += e.extra;
    }
    // Taken before central is appended: the directory starts right after the last entry's data.
    const uint32_t dirOffset = static_cast<uint32_t>(out.size() - base);
    out += central;
    // Written twice, as this disk's count and the total. U16 keeps only the low 16 bits, so an
    // override of 65536 would be written as 0.
    const uint32_t count = archive.countOverride >= 0
                               ? static_cast<uint32_t>(archive.countOverride)
                               : static_cast<uint32_t>(archive.entries.size());
    U32(out, 0x06054b50);
    U16(out, archive.thisDisk);
    U16(out, archive.diskWithDirectory);
    U16(out, count);
    U16(out, count);
    U32(out, archive.dirSizeOverride >= 0 ? static_cast<uint32_t>(archive.dirSizeOverride)
                                          : static_cast<uint32_t>(central.size()));
    U32(out, archive.dirOffsetOverride >= 0 ? static_cast<uint32_t>(archive.dirOffsetOverride)
                                            : dirOffset);
    U16(out, static_cast<uint32_t>(archive.comment.size()));
    out += archive.comment;
    return out;
}

} // namespace kxtest
