// Helpers of bench/pack.py:
//   read PACK            every live entry through CPakZip::GetFile
//   minimal-read PACK [libdeflate]
//                        the limit of that work: the whole file in memory, each
//                        entry only deciphered and inflated (by zlib, or by
//                        libdeflate in one call)
//   minimal-deflate DIR [libdeflate LEVEL]
//                        the limit of writing: a zlib level-6 raw deflate of
//                        every file's bytes (or libdeflate's of each whole
//                        file at LEVEL), nothing written; prints the
//                        compressed total
#include "platform/Endian.h"
#include "source/PackFormat.h"
#include "source/nymPakZip.h"
#include "zip/ZipCrypto.h"
#include "zip/ZipEndRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <libdeflate.h>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Reads the whole file, in binary, into one string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The central-directory fields kept for one entry: the local header's offset, the compressed and
// uncompressed sizes, and the modification time.
struct Live {
    uint32_t offset, compressed, uncompressed;
    uint16_t time;
};

// The entries that count, from the central directory of a pack archive in memory.
std::map<std::string, Live> Directory(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t end = ZipEndRecord::Find(p, bytes.size()).value();
    // In the end record, offset 16 holds where the central directory starts and offset 10 its
    // entry count, as in the standard ZIP layout.
    size_t at = nym::ReadLe32(p + end + 16);
    std::map<std::string, Live> live;
    // Walks that many central headers, each a 46-byte fixed part followed by name, extra field and
    // comment.
    for (int i = nym::ReadLe16(p + end + 10); i > 0; --i) {
        const unsigned char* h = p + at;
        // The name follows the fixed part, and its length is at offset 28.
        std::string name(bytes.data() + at + 46, nym::ReadLe16(h + 28));
        // Keyed by the deciphered, normalised name, so a later entry of the same name replaces an
        // earlier one, and the map yields entries in name order; offset 42 is the local header, 20
        // the compressed size, 24 the uncompressed size and 12 the time.
        live[nymfile::NormaliseName(nymfile::DecipherName(name))] = {
            nym::ReadLe32(h + 42), nym::ReadLe32(h + 20), nym::ReadLe32(h + 24),
            nym::ReadLe16(h + 12)};
        // The next header comes after the name, extra field and comment: a 10-byte name with
        // neither of the others moves at on by 56.
        at += 46 + nym::ReadLe16(h + 28) + nym::ReadLe16(h + 30) + nym::ReadLe16(h + 32);
    }
    return live;
}

// Opens each listed entry through CPakZip and prints the summed sizes; it returns 1, printing
// nothing, as soon as one entry cannot be had.
int Read(const std::string& pack) {
    const std::string bytes = Slurp(pack);
    nymfile::CPakZip pak;
    if (!pak.Open(pack, true, false))
        return 1;
    uint64_t total = 0;
    for (const auto& [name, entry] : Directory(bytes)) {
        auto file = pak.GetFile(name, false);
        if (!file)
            return 1;
        total += file->GetSize();
    }
    std::printf("%llu\n", static_cast<unsigned long long>(total));
    return 0;
}

// Only deciphers and inflates each entry of the archive held in memory; whole picks one libdeflate
// call per entry over zlib.
int MinimalRead(const std::string& pack, bool whole) {
    const std::string bytes = Slurp(pack);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    uint64_t total = 0;
    for (const auto& [name, e] : Directory(bytes)) {
        // Data starts after the 30-byte local header and that header's own name and extra lengths
        // (offsets 26 and 28), which can differ from the central header's.
        const size_t data =
            e.offset + 30 + nym::ReadLe16(p + e.offset + 26) + nym::ReadLe16(p + e.offset + 28);
        std::string input = bytes.substr(data, e.compressed);
        CZipCrypto keys;
        keys.Init(nymfile::kPackPassword, nymfile::kPackPasswordLength);
        // Deciphers the whole stored span; its first 12 bytes are the encryption header, which is
        // skipped below.
        keys.Decode(input.data(), input.size());
        // One byte more than the entry's size, so the buffer is not empty even for an empty entry.
        std::vector<char> output(e.uncompressed + 1);
        if (whole) {
            // With no actual-size pointer, libdeflate succeeds only when the output is exactly
            // e.uncompressed bytes.
            if (libdeflate_deflate_decompress(d, input.data() + 12, input.size() - 12,
                                              output.data(), e.uncompressed,
                                              nullptr) != LIBDEFLATE_SUCCESS)
                return 1;
            total += e.uncompressed;
            continue;
        }
        z_stream s{};
        // Negative window bits mean raw deflate, with no zlib header or trailer.
        inflateInit2(&s, -MAX_WBITS);
        s.next_in = reinterpret_cast<Bytef*>(input.data() + 12);
        s.avail_in = static_cast<uInt>(input.size() - 12);
        s.next_out = reinterpret_cast<Bytef*>(output.data());
        s.avail_out = e.uncompressed;
        // Z_FINISH with room for the whole entry must end the stream in this one call.
        if (inflate(&s, Z_FINISH) != Z_STREAM_END)
            return 1;
        inflateEnd(&s);
        total += e.uncompressed;
    }
    libdeflate_free_decompressor(d);
    std::printf("%llu\n", static_cast<unsigned long long>(total));
    return 0;
}

// Each whole file read into memory and deflated in one call.
uint64_t WholeDeflate(const std::vector<std::filesystem::path>& files, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::vector<char> out;
    uint64_t total = 0;
    for (const auto& f : files) {
        const std::string in = Slurp(f.string());
        // Sized to libdeflate's bound, so the compress call always has room.
        out.resize(libdeflate_deflate_compress_bound(c, in.size()));
        total += libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
    }
    libdeflate_free_compressor(c);
    return total;
}

// A wholeLevel above zero goes to WholeDeflate; zero streams each file through zlib at level 6.
int MinimalDeflate(const std::string& folder, int wholeLevel) {
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            files.push_back(e.path());
    // Sorted so the files are taken in the same order on every run.
    std::sort(files.begin(), files.end());
    if (wholeLevel > 0) {
        std::printf("%llu\n", static_cast<unsigned long long>(WholeDeflate(files, wholeLevel)));
        return 0;
    }
    // Input is read in 1 MiB pieces; the 64 KiB output is overwritten on each pass, since only
    // total_out is kept.
    std::vector<char> in(1 << 20), out(1 << 16);
    uint64_t total = 0;
    for (const auto& f : files) {
        std::ifstream file(f, std::ios::binary);
        z_stream s{};
        deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        int flush = Z_NO_FLUSH;
        do {
            file.read(in.data(), static_cast<std::streamsize>(in.size()));
            s.next_in = reinterpret_cast<Bytef*>(in.data());
            s.avail_in = static_cast<uInt>(file.gcount());
            // The stream is finished on the read that reaches end of file: a 2.5 MiB file takes
            // three reads, the third of 0.5 MiB with Z_FINISH, and a file of exactly 1 MiB needs a
            // second, empty read to finish.
            flush = file.eof() ? Z_FINISH : Z_NO_FLUSH;
            // Keeps draining while deflate fills the whole output buffer, since then it may have
            // more to give.
            do {
                s.next_out = reinterpret_cast<Bytef*>(out.data());
                s.avail_out = static_cast<uInt>(out.size());
                deflate(&s, flush);
            } while (s.avail_out == 0);
        } while (flush != Z_FINISH);
        // total_out counts every byte produced across all passes.
        total += s.total_out;
        deflateEnd(&s);
    }
    std::printf("%llu\n", static_cast<unsigned long long>(total));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    // The libdeflate switch is the third argument for both minimal modes; the level, the fourth,
    // is read only with it.
    const bool libdeflate = argc > 3 && std::string(argv[3]) == "libdeflate";
    if (mode == "read")
        return Read(argv[2]);
    if (mode == "minimal-read")
        return MinimalRead(argv[2], libdeflate);
    if (mode == "minimal-deflate")
        return MinimalDeflate(argv[2], libdeflate && argc > 4 ? std::atoi(argv[4]) : 0);
    // 2 marks an unknown mode or too few arguments; 1 is kept for failures.
    return 2;
}
