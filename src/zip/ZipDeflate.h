// Raw deflate and inflate of a whole buffer in one call (libdeflate): faster
// than zlib for an entry held in memory. zlib stays for entries streamed
// through a small buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

namespace ZipDeflate {

// New entries up to this many bytes are gathered in memory and deflated in one
// call; larger ones stream through zlib. Writing an entry so holds at most
// about twice this (the input and its deflated form).
constexpr uint32_t kWholeLimit = 4u << 20;

// The level zlib means by its default (-1), which libdeflate's scale shares.
constexpr int kDefaultLevel = 6;

// Inflates the raw deflate stream in into exactly size bytes at out. False
// when the stream is damaged, ends short of size or would give more.
bool InflateWhole(const void* in, size_t inSize, void* out, size_t size);

} // namespace ZipDeflate

// One compressor for whole buffers at one level; not shared between threads.
class CWholeDeflater {
public:
    // Throws std::bad_alloc when the compressor cannot be allocated.
    explicit CWholeDeflater(int level);
    ~CWholeDeflater();
    CWholeDeflater(const CWholeDeflater&) = delete;
    CWholeDeflater& operator=(const CWholeDeflater&) = delete;

    int Level() const { return m_level; }
    // Replaces out with the raw deflate stream of the size bytes at in.
    void Deflate(const void* in, size_t size, std::vector<char>& out);

private:
    libdeflate_compressor* m_compressor;
    int m_level;
};
