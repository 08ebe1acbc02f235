/*
 * Builds the delta part of a release. For each candidate, a binary delta from OLD's copy to the
 * new file is made on a pool of threads, and kept only if several checks pass: OLD's copy is a
 * readable regular file matching the previous release table when one is known, the sizes fit, and
 * the delta is at most three quarters of the full entry. Kept deltas are stored uncompressed in
 * one zip. That zip is then reopened so each item's offset is where its bytes begin, and the
 * returned CDeltaIndex lists only kept items.
 */
#include "DeltaBuilder.h"

#include "delta/Delta.h"
#include "platform/Crypto.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "zip/ZipArchive.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

// Exactly one of path and skipped ends up set; item is filled as far as the checks got.
struct DeltaResult {
    std::string path;    // the delta made, empty when none is kept
    std::string skipped; // why not, when not
    DeltaItem item;
};

// Checks run in order and each failure returns early with its reason and an empty path. The
// scratch file is deleted when MakeDelta fails or the delta does not pay.
DeltaResult MakeOne(const DeltaCandidate& c, int level, const std::string& deltaPath) {
    DeltaResult r;
    r.item.name = c.name;
    r.item.newSize = c.now.size;
    r.item.newSha256 = c.now.sha256;
    if (!nym::IsRegularFile(c.oldPath)) {
        // OLD's links are never read as a base (one may point anywhere): a
        // publisher seeing "does not hold it" would look for a missing file.
        r.skipped = nym::FileExists(c.oldPath) ? "OLD holds it as a link, and links get no delta"
                                               : "OLD does not hold it";
        return r;
    }
    const auto base = nym::Sha256File(c.oldPath, &r.item.baseSize);
    if (!base) {
        r.skipped = "OLD's copy cannot be read";
        return r;
    }
    r.item.baseSha256 = *base;
    // When known is empty, any readable copy of OLD is accepted as the base.
    if (c.known && (c.known->size != r.item.baseSize || c.known->sha256 != *base)) {
        r.skipped = "OLD's copy is not the one the previous release table names";
        return r;
    }
    if (!nym::DeltaFits(r.item.baseSize, r.item.newSize)) {
        r.skipped = "old and new file are too large for a delta";
        return r;
    }
    std::string error;
    if (!nym::MakeDelta(c.oldPath, c.newPath, deltaPath, level, &error)) {
        nym::DeleteFile(deltaPath);
        r.skipped = error;
        return r;
    }
    const auto hash = nym::Sha256File(deltaPath, &r.item.size);
    if (!hash) {
        r.skipped = "the delta cannot be read back";
        return r;
    }
    r.item.sha256 = *hash;
    if (!DeltaPays(r.item.size, c.fullEntrySize)) {
        nym::DeleteFile(deltaPath);
        r.skipped = "its delta (" + std::to_string(r.item.size) +
                    " bytes) is not a quarter smaller than the full entry (" +
                    std::to_string(c.fullEntrySize) + " bytes)";
        return r;
    }
    r.path = deltaPath;
    return r;
}

// Every candidate's delta, made on as many threads as the machine has.
std::vector<DeltaResult> MakeAll(const std::vector<DeltaCandidate>& candidates, int level,
                                 const std::string& scratchFolder) {
    // One slot per candidate in results and errors. next++ hands each index to exactly one thread,
    // so slots are written without a lock.
    std::vector<DeltaResult> results(candidates.size());
    std::vector<std::exception_ptr> errors(candidates.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i; (i = next++) < candidates.size();) {
            try {
                // The index is appended to scratchFolder as it stands, giving each candidate its
                // own scratch path.
                results[i] = MakeOne(candidates[i], level, scratchFolder + std::to_string(i));
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    // hardware_concurrency may return 0, hence the max with 1. There are never more threads than
    // candidates, and none when there are no candidates.
    const size_t threads =
        std::min<size_t>(candidates.size(), std::max(1u, std::thread::hardware_concurrency()));
    {
        // jthreads join when pool leaves this scope, so every candidate is finished before errors
        // are read.
        std::vector<std::jthread> pool;
        for (size_t t = 0; t < threads; ++t)
            pool.emplace_back(work);
    }
    // Rethrows the failure with the lowest index, discarding all results.
    for (const std::exception_ptr& error : errors)
        if (error)
            std::rethrow_exception(error);
    return results;
}

void Check(bool done, const std::string& what) {
    if (!done)
        throw std::runtime_error(what);
}

// Adds the file at path under name at level 0, passing the path to BeginNewEntry, and copies it in
// kCopyBufferSize pieces. Any refusal throws with the entry's name.
void AddStored(CZipArchive& zip, const std::string& name, const std::string& path) {
    CZipFileHeader header;
    header.SetName(name);
    Check(zip.BeginNewEntry(header, 0, path.c_str()), "the delta archive refused " + name);
    nym::CFile in(path, nym::CFile::modeRead);
    std::vector<char> buffer(nym::kCopyBufferSize);
    for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;)
        Check(zip.WriteNewEntry(buffer.data(), static_cast<uint32_t>(n)),
              "writing the delta of " + name + " refused");
    Check(zip.EndNewEntry(), "finishing the delta of " + name + " refused");
}

} // namespace

// True when the delta is at most three quarters of the full entry: with 1000 full bytes, 750
// passes (3000 <= 3000) and 751 fails (3004 > 3000).
bool DeltaPays(uint64_t deltaSize, uint64_t fullEntrySize) {
    return deltaSize * 4 <= fullEntrySize * 3;
}

CDeltaIndex BuildDeltas(const std::vector<DeltaCandidate>& candidates, uint32_t from,
                        uint32_t revision, int level, const std::string& scratchFolder,
                        const std::string& archivePath) {
    CDeltaIndex index;
    index.revision = revision;
    index.from = from;
    std::vector<DeltaResult> results = MakeAll(candidates, level, scratchFolder);
    // These pointers into results stay valid because results is not resized after this point.
    std::vector<DeltaResult*> kept;
    for (size_t i = 0; i < results.size(); ++i) {
        DeltaResult& r = results[i];
        if (r.path.empty()) {
            std::printf("no delta for %s: %s\n", r.item.name.c_str(), r.skipped.c_str());
            continue;
        }
        std::printf("delta for %s: %llu bytes instead of %llu\n", r.item.name.c_str(),
                    static_cast<unsigned long long>(r.item.size),
                    static_cast<unsigned long long>(candidates[i].fullEntrySize));
        kept.push_back(&r);
    }
    // When nothing is kept, no archive is written and the index has no items.
    if (kept.empty())
        return index;
    {
        CZipArchive zip;
        zip.Open(archivePath, CZipArchive::zipCreate, 0);
        for (const DeltaResult* r : kept)
            AddStored(zip, r->item.name, r->path);
        zip.Close(true);
    }
    // Where each entry's bytes lie, read back as a launcher will find them.
    CZipArchive zip;
    zip.Open(archivePath, CZipArchive::zipOpenReadOnly, 0);
    Check(zip.GetCount() == static_cast<int>(kept.size()), "the delta archive reads back wrong");
    for (uint16_t i = 0; i < kept.size(); ++i) {
        DeltaItem& item = kept[i]->item;
        CZipFileHeader header;
        Check(zip.GetEntryInfo(header, i) && header.m_method == 0 &&
                  header.m_comprSize == item.size,
              "the delta archive holds " + item.name + " otherwise than written");
        item.offset = zip.RawEntryStart(i);
        index.items.push_back(item);
    }
    zip.Close();
    return index;
}
