// Binary deltas: a file's new bytes described against its old bytes, so that
// a player fetches what changed inside a file rather than the whole file.
// A delta is one zstd frame made with the old file as a reference prefix and
// long-distance matching, its window spanning old and new file together; any
// zstd decoder given the old file as that prefix rebuilds the new one.
#pragma once

#include "platform/File.h"
#include "platform/Progress.h"

#include <cstdint>
#include <string>

namespace nym {

// The effort of MakeDelta: zstd's levels. The default keeps making deltas
// within a few times the time of compressing the files whole.
constexpr int kDeltaLevelMin = 1;
constexpr int kDeltaLevelMax = 19;
constexpr int kDeltaLevelDefault = 12;

// The largest window a delta may ask for: old and new file together must fit
// in it, and a decoder refuses any frame asking for more.
constexpr unsigned kDeltaWindowLogMax = 31;
constexpr uint64_t kDeltaSpanMax = uint64_t(1) << kDeltaWindowLogMax;

// Whether a file of targetSize bytes can have a delta against one of
// baseSize bytes (both within one window).
bool DeltaFits(uint64_t baseSize, uint64_t targetSize);

// Writes deltaPath (made anew) describing targetPath against basePath at
// level (kDeltaLevelMin..kDeltaLevelMax). False with the reason in *error;
// a failed delta file is left for the caller to remove.
bool MakeDelta(const std::string& basePath, const std::string& targetPath,
               const std::string& deltaPath, int level, std::string* error);

// Rebuilds into out (open for reading and writing: the caller's staging
// file) the file that deltaPath describes against basePath, which must be
// expectedSize bytes long. The base and the delta are read through read-only
// mappings and the new bytes written through a writable one, so memory of
// the process's own stays small whatever the file's size; the out file's
// space is reserved first, so a full disk fails before anything is decoded.
// Refused before decoding: anything but a single checksummed zstd frame of
// expectedSize bytes whose window is within kDeltaWindowLogMax, or a base
// too large for that window; after: trailing bytes, a checksum or match
// that does not hold. On false (with the reason in *error) out holds
// whatever was written and is the caller's to discard; nothing else is
// written. progress sees the bytes rebuilt and may stop the work. The
// caller flushes out as any staged file. *osError (when given) gets the
// system's error number when the out file's space or length was refused
// (a full disk), which is the disk's fault, not the delta's.
bool ApplyDelta(const std::string& basePath, const std::string& deltaPath, CFile& out,
                uint64_t expectedSize, std::string* error, IProgress* progress = nullptr,
                int* osError = nullptr);
// The same into outPath, made anew as a file the launcher names (a link
// planted there is replaced, never followed).
bool ApplyDelta(const std::string& basePath, const std::string& deltaPath,
                const std::string& outPath, uint64_t expectedSize, std::string* error,
                IProgress* progress = nullptr);

} // namespace nym
