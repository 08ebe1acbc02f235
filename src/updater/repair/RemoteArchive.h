// A zip archive on the patch server read by byte ranges: a local sparse
// copy of every volume holds the ranges fetched so far (the end record and
// central directory, then the entries asked for), so that the zip layer
// opens and reads it as if it were whole. A server that ignores ranges
// sends a whole volume instead, and then that volume is complete.
#pragma once

#include "platform/File.h"
#include "platform/Http.h"
#include "platform/Progress.h"
#include "updater/fetch/Sources.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class IRangeSource {
public:
    virtual ~IRangeSource() = default;
    virtual uint64_t Size() const = 0;
    // Makes the bytes [offset, offset + length) present in the local copy.
    virtual void Ensure(uint64_t offset, uint64_t length) = 0;
    virtual void Read(uint64_t offset, void* out, size_t length) = 0;
    // The local copy that the zip layer opens (the last volume of a split one).
    virtual std::string Path() const = 0;
    // Where volume disk starts in the joined volumes.
    virtual uint64_t VolumeStart(uint16_t disk) const = 0;
};

// Why a file or pack entry could not be repaired (a fetch that failed, an
// archive that does not hold it, bytes that do not match the table); the
// message names the file.
struct CRepairError {
    std::string message;
    // The answer of one address was wrong: another address may serve it right.
    bool wrongAnswer = true;
};

class CRemoteArchive : public IRangeSource {
public:
    // name: "9.zip"; its volumes "9.z01"... are found from its end record.
    // Every request goes to the sources' addresses in turn until one answers.
    // With a release key only files the signed manifest lists are asked
    // for, each held to its signed size. Every body byte received is added
    // to fetched as it arrives, whether the archive opens or not.
    // progress, when given, shows each fetched range's bytes on the current bar.
    CRemoteArchive(CSources& sources, const std::string& name, const std::string& scratchFolder,
                   uint64_t& fetched, nym::IProgress* progress = nullptr);
    uint64_t Size() const override;
    void Ensure(uint64_t offset, uint64_t length) override;
    void Read(uint64_t offset, void* out, size_t length) override;
    std::string Path() const override { return m_volumes.back().path; }
    uint64_t VolumeStart(uint16_t disk) const override;

    // The sizes of the volumes together: what a whole download would cost.
    uint64_t WholeSize() const { return Size(); }
    bool ServerIgnoresRanges() const { return m_noRanges; }

private:
    struct Volume {
        std::string remote, path;
        uint64_t size = 0, start = 0;
        std::optional<uint64_t> signedSize;
        std::vector<std::pair<uint64_t, uint64_t>> present; // [from, to)
        bool Has(uint64_t from, uint64_t to) const;
    };
    // The answer of the first address that gives one; never null.
    std::unique_ptr<nym::CHttpRequest> Ask(const Volume& volume, const std::string& headers);
    // A volume of the archive; wrongAnswer: whether a name the signed
    // release does not list is the server's fault (a volume its end record
    // claims) rather than the table's.
    Volume NewVolume(const std::string& remote, bool wrongAnswer) const;
    void Probe(Volume& volume);
    void Fetch(Volume& volume, uint64_t from, uint64_t to);
    void Store(Volume& volume, nym::CHttpRequest& request, uint64_t from, uint64_t to);

    CSources& m_sources;
    std::string m_scratch;
    std::vector<Volume> m_volumes;
    uint64_t& m_fetched;
    nym::IProgress* m_progress;
    bool m_noRanges = false;
};

// A stored entry of another source (a pack archive inside a patch), with a
// sparse local copy of its own.
class CInnerArchive : public IRangeSource {
public:
    CInnerArchive(IRangeSource& outer, uint64_t start, uint64_t size, const std::string& path);
    uint64_t Size() const override { return m_size; }
    void Ensure(uint64_t offset, uint64_t length) override;
    void Read(uint64_t offset, void* out, size_t length) override;
    std::string Path() const override { return m_path; }
    uint64_t VolumeStart(uint16_t) const override { return 0; }

private:
    IRangeSource& m_outer;
    uint64_t m_start, m_size;
    std::string m_path;
    nym::CFile m_file;
};

// Fetches the end record and the central directory of a source.
void EnsureDirectory(IRangeSource& source);
// Fetches an entry's local header; returns where its data start.
uint64_t EntryDataStart(IRangeSource& source, uint16_t disk, uint32_t offset);
// Fetches an entry's local header and data, given its central record's place.
void EnsureEntry(IRangeSource& source, uint16_t disk, uint32_t offset, uint32_t comprSize,
                 bool descriptor);
