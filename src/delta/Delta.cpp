#include "delta/Delta.h"

#include "platform/MappedFile.h"

// The stable buffer modes and the frame header reader are zstd's
// experimental API, exported by the shared library of the version we build
// against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace nym {

namespace {

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Input fed to the decoder between progress reports and stop checks.
constexpr size_t kApplyStep = size_t(1) << 20;

bool Fail(std::string* error, const std::string& why) {
    if (error)
        *error = why;
    return false;
}

bool Zstd(size_t code, std::string* error, const char* what) {
    if (!ZSTD_isError(code))
        return true;
    return Fail(error, std::string(what) + ": " + ZSTD_getErrorName(code));
}

// The smallest window log whose window holds span bytes (zstd's minimum at least).
int WindowLogFor(uint64_t span) {
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < 63 && (uint64_t(1) << log) < span)
        ++log;
    return log;
}

// The frame header checks made before anything is decoded.
bool CheckFrame(const CMappedFile& delta, uint64_t expectedSize, std::string* error) {
    if (delta.Size() == 0)
        return Fail(error, "the delta is empty");
    ZSTD_frameHeader header;
    const size_t read = ZSTD_getFrameHeader(&header, delta.Data(), delta.Size());
    if (ZSTD_isError(read))
        return Fail(error, "the delta is not a zstd frame");
    if (read > 0)
        return Fail(error, "the delta is truncated");
    if (header.frameType != ZSTD_frame)
        return Fail(error, "the delta is not a zstd frame");
    if (header.windowSize > kDeltaSpanMax)
        return Fail(error, "the delta asks for a window of " + std::to_string(header.windowSize) +
                               " bytes, more than allowed");
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
        return Fail(error, "the delta does not give its size");
    if (header.frameContentSize != expectedSize)
        return Fail(error, "the delta makes " + std::to_string(header.frameContentSize) +
                               " bytes, not " + std::to_string(expectedSize));
    if (!header.checksumFlag)
        return Fail(error, "the delta has no checksum");
    if (header.dictID != 0)
        return Fail(error, "the delta asks for a dictionary");
    return true;
}

// Decodes the whole frame of delta into out with base as the prefix.
bool Decode(const CMappedFile& base, const CMappedFile& delta, char* out, size_t outSize,
            std::string* error, IProgress* progress) {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx)
        return Fail(error, "out of memory");
    // The output buffer stays the same mapping throughout: the decoder keeps
    // its window there instead of in a buffer of its own.
    if (!Zstd(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kDeltaWindowLogMax), error,
              "window limit") ||
        !Zstd(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1), error,
              "output mode") ||
        !Zstd(ZSTD_DCtx_refPrefix(dctx.get(), base.Data(), base.Size()), error, "base"))
        return false;
    char none = 0; // a frame of no bytes still needs somewhere to point
    ZSTD_outBuffer output = {outSize ? out : &none, outSize, 0};
    ZSTD_inBuffer input = {delta.Data(), 0, 0};
    size_t left = 1;
    while (left != 0) {
        if (progress && progress->Stopped())
            return Fail(error, "stopped");
        const size_t before = input.pos + output.pos;
        input.size = std::min(delta.Size(), input.pos + kApplyStep);
        left = ZSTD_decompressStream(dctx.get(), &output, &input);
        if (!Zstd(left, error, "the delta does not decode"))
            return false;
        if (progress)
            progress->Current(output.pos, outSize);
        // No step forward with all the input offered: the frame ends early
        // or wants more room than the file's size.
        if (left != 0 && input.size == delta.Size() && input.pos + output.pos == before)
            return Fail(error, "the delta is truncated");
    }
    if (input.pos != delta.Size())
        return Fail(error, "the delta has bytes after its frame");
    if (output.pos != outSize)
        return Fail(error, "the delta made too few bytes");
    return true;
}

} // namespace

bool DeltaFits(uint64_t baseSize, uint64_t targetSize) {
    return baseSize <= kDeltaSpanMax && targetSize <= kDeltaSpanMax - baseSize;
}

bool MakeDelta(const std::string& basePath, const std::string& targetPath,
               const std::string& deltaPath, int level, std::string* error) {
    if (level < kDeltaLevelMin || level > kDeltaLevelMax)
        return Fail(error, "delta level " + std::to_string(level) + " is not within " +
                               std::to_string(kDeltaLevelMin) + ".." +
                               std::to_string(kDeltaLevelMax));
    CMappedFile base, target;
    if (!base.Open(basePath))
        return Fail(error, "cannot read " + basePath);
    if (!target.Open(targetPath))
        return Fail(error, "cannot read " + targetPath);
    if (!DeltaFits(base.Size(), target.Size()))
        return Fail(error, "old and new file together are too large for a delta");
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx)
        return Fail(error, "out of memory");
    // The window spans the base and the new file, so that every part of the
    // new file can refer to any part of the base.
    const int windowLog = WindowLogFor(base.Size() + target.Size());
    ZSTD_CCtx* c = cctx.get();
    if (!Zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), error, "level") ||
        !Zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog), error, "window") ||
        !Zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), error, "matching") ||
        !Zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), error, "checksum") ||
        !Zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), error, "size") ||
        !Zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1), error, "input mode") ||
        !Zstd(ZSTD_CCtx_setPledgedSrcSize(c, target.Size()), error, "size") ||
        !Zstd(ZSTD_CCtx_refPrefix(c, base.Data(), base.Size()), error, "base"))
        return false;
    CFile out;
    CFileException opened(CFileException::none, 0, deltaPath);
    if (!out.TryOpen(deltaPath, CFile::modeCreate | CFile::modeWrite, &opened))
        return Fail(error, opened.GetErrorMessage());
    // The input is the mapped new file, left in place (stable): the encoder
    // reads it there rather than copying it into a window of its own.
    std::vector<char> chunk(ZSTD_CStreamOutSize());
    char none = 0;
    ZSTD_inBuffer input = {target.Size() ? target.Data() : &none, target.Size(), 0};
    size_t left = 1;
    try {
        while (left != 0) {
            ZSTD_outBuffer output = {chunk.data(), chunk.size(), 0};
            left = ZSTD_compressStream2(c, &output, &input, ZSTD_e_end);
            if (!Zstd(left, error, "making the delta"))
                return false;
            out.Write(chunk.data(), output.pos);
        }
        out.Close();
    } catch (const CFileException& e) {
        return Fail(error, e.GetErrorMessage());
    }
    return true;
}

bool ApplyDelta(const std::string& basePath, const std::string& deltaPath, CFile& out,
                uint64_t expectedSize, std::string* error, IProgress* progress, int* osError) {
    CMappedFile delta, base;
    if (!delta.Open(deltaPath))
        return Fail(error, "cannot read the delta " + deltaPath);
    if (!CheckFrame(delta, expectedSize, error))
        return false;
    if (!base.Open(basePath))
        return Fail(error, "cannot read the base " + basePath);
    if (base.Size() > kDeltaSpanMax)
        return Fail(error, "the base is too large for a delta");
    CWritableMapping target;
    if (!target.Map(out, expectedSize, error, osError))
        return false;
    return Decode(base, delta, target.Data(), target.Size(), error, progress);
}

bool ApplyDelta(const std::string& basePath, const std::string& deltaPath,
                const std::string& outPath, uint64_t expectedSize, std::string* error,
                IProgress* progress) {
    CFile out;
    CFileException opened(CFileException::none, 0, outPath);
    if (!out.TryOpen(outPath,
                     CFile::modeCreate | CFile::modeReadWrite | CFile::plainFileOnly |
                         CFile::replaceLink,
                     &opened))
        return Fail(error, opened.GetErrorMessage());
    return ApplyDelta(basePath, deltaPath, out, expectedSize, error, progress);
}

} // namespace nym
