#include "ZipDeflate.h"

#include <libdeflate.h>
#include <memory>
#include <new>

namespace ZipDeflate {

bool InflateWhole(const void* in, size_t inSize, void* out, size_t size) {
    // A decompressor per call: it is small, and callers inflate from several
    // threads at once.
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    // No room for the actual size: a stream that gives fewer bytes than size fails.
    return decompressor && libdeflate_deflate_decompress(decompressor.get(), in, inSize, out, size,
                                                         nullptr) == LIBDEFLATE_SUCCESS;
}

} // namespace ZipDeflate

CWholeDeflater::CWholeDeflater(int level)
    : m_compressor(libdeflate_alloc_compressor(level)), m_level(level) {
    if (!m_compressor)
        throw std::bad_alloc();
}

CWholeDeflater::~CWholeDeflater() {
    libdeflate_free_compressor(m_compressor);
}

void CWholeDeflater::Deflate(const void* in, size_t size, std::vector<char>& out) {
    // The bound is the worst case, so the call cannot run out of room.
    out.resize(libdeflate_deflate_compress_bound(m_compressor, size));
    out.resize(libdeflate_deflate_compress(m_compressor, in, size, out.data(), out.size()));
}
