// Merging a staging copy into an installed pack archive, and putting back
// the archives of merges a killed process left behind. A merge either
// completes or leaves the installed archive exactly as it was: every way it
// can end early (cancel, a refused or failed write, a bad staging entry, the
// format's limits, a killed process) ends in the same rollback from the
// merge journal.
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "source/PackArchive.h"
#include "updater/apply/Applier.h"
#include "updater/apply/MergeJournal.h"
#include "updater/apply/Staging.h"
#include "zip/ZipArchive.h"
#include "zip/ZipEntryCheck.h"
#include "zip/ZipPath.h"
#include "zip/ZipRawCopy.h"

#include <algorithm>
#include <cstring>
#include <optional>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// The installed archive during one merge. The journal is written before the
// first append cuts the old directory off; unless the merge is committed, the
// archive is dropped without another byte written and put back from the
// journal, on every path out of the merge.
class CMergeTarget {
public:
    CMergeTarget(std::string path, CStagingRecord* record)
        : m_path(std::move(path)), m_record(record) {}
    ~CMergeTarget() { Rollback(); }
    CMergeTarget(const CMergeTarget&) = delete;
    CMergeTarget& operator=(const CMergeTarget&) = delete;

    CZipArchive& Zip() { return m_zip; }
    void Open() {
        RestoreLeftMerge(m_path);
        nymfile::OpenPackArchive(m_zip, m_path, false);
        m_zip.SetFindFast(true);
    }
    // Closes an archive that nothing was appended to yet.
    void CloseUntouched() {
        if (!m_journaled)
            m_zip.Close();
    }
    void BeforeFirstAppend() {
        if (m_journaled)
            return;
        if (m_record)
            m_record->Add(JournalFiles(m_path));
        WriteMergeJournal(m_path, m_zip.DirectoryStart());
        m_journaled = true;
    }
    // Writes the new directory; the journal goes once it is on the disk. A
    // journal that cannot be deleted would undo the merge at the next start,
    // after its revision was recorded: the merge then fails and rolls back.
    void Commit() {
        m_zip.Close(true);
        if (m_journaled)
            DropMergeJournal(m_path);
        m_journaled = false;
    }
    void Rollback() noexcept {
        m_zip.Abort();
        if (!m_journaled)
            return;
        m_journaled = false;
        // When even that fails the journal stays, and the next start puts
        // the archive back.
        if (!RestoreMergeJournal(JournalPath(m_path)))
            nymLog::LogError(nymLog::LogRecord(kLogSource, __LINE__), "patch",
                             "merge of %s not undone yet; the journal stays", m_path.c_str());
    }

private:
    std::string m_path;
    CStagingRecord* m_record;
    CZipArchive m_zip;
    bool m_journaled = false;
};

using Copy = RawCopy;

// Copies one entry of the staging copy that is not enciphered onto the end of
// the target: inflated from the source, deflated and enciphered into the
// target, one buffer at a time. A staging entry that is short of its size or
// fails its checksum is a bad staging copy (raised on the source).
Copy EncipherEntry(CZipArchive& source, CZipArchive& target, CZipFileHeader& header,
                   std::vector<char>& buffer, const std::function<bool()>& stopped) {
    if (!target.BeginNewEntry(header, -1, nullptr))
        return Copy::refused;
    const auto size = static_cast<uint32_t>(buffer.size());
    for (;;) {
        if (stopped())
            return Copy::cancelled;
        const uint32_t read = source.ReadEntry(buffer.data(), size);
        if (!target.WriteNewEntry(buffer.data(), read))
            return Copy::refused;
        if (read != size)
            break;
    }
    if (source.CloseEntry(nullptr) != 1)
        throw CZipException(CZipException::badZipFile, source.GetArchivePath());
    return target.EndNewEntry() ? Copy::done : Copy::refused;
}

int CopiedEntries(const CZipArchive& source) {
    int count = 0;
    for (int i = 0; i < source.GetCount(); ++i)
        if (!source.IsDirectoryEntry(static_cast<uint16_t>(i)))
            ++count;
    return count;
}

constexpr int kMaxEntries = 0xffff;

} // namespace

bool CApplier::Stopped(const char* what) {
    nym::Sleep(0);
    if (!m_progress.Stopped())
        return false;
    nymLog::LogNotice(LOG_RECORD, "patch", "%s cancelled", what);
    return true;
}

bool CApplier::MergePackArchive(const std::string& targetPath, const std::string& patchLabel,
                                UpdateResult& result) {
    return MergePackArchiveFrom(targetPath, StagingPath(targetPath, Staging::source), patchLabel,
                                result);
}

bool CApplier::MergePackArchiveFrom(const std::string& targetPath, const std::string& sourcePath,
                                    const std::string& patchLabel, UpdateResult& result) {
    // Close is refused from the first byte written to the last, and while
    // another process holds the archive and the merge waits for it.
    CWriteMarks::CHold merging(m_marks, CWriteMarks::merging);
    for (;;) {
        bool retry = false;
        const bool merged = MergeOnce(targetPath, sourcePath, patchLabel, result, &retry);
        if (!retry)
            return merged;
        // Another process holds the archive: wait, unless the user gave up.
        for (int waited = 0; waited < 1000; waited += 100) {
            if (m_progress.Stopped()) {
                nymLog::LogNotice(LOG_RECORD, "patch", "merge cancelled");
                result.kind = UpdateResult::Kind::cancelled;
                return false;
            }
            nym::Sleep(100);
        }
    }
}

bool CApplier::RebuildFullArchive(const std::string& targetPath, UpdateResult& result) {
    nymLog::LogNotice(LOG_RECORD, "patch", "%s is full: rebuilt before the merge",
                      targetPath.c_str());
    std::string folder = ZipPath::GetDriveAndFolder(targetPath);
    if (folder.empty())
        folder = "./";
    const std::string name = ZipPath::GetFileName(targetPath);
    if (OptimizeZip(folder, name) && ReplaceWithOptimized(folder, name))
        return true;
    if (m_progress.Stopped()) {
        result.kind = UpdateResult::Kind::cancelled;
    } else {
        result.kind = UpdateResult::Kind::badPackArchive;
        result.message = targetPath;
    }
    return false;
}

bool CApplier::MergeOnce(const std::string& targetPath, const std::string& sourcePath,
                         const std::string& patchLabel, UpdateResult& result, bool* retry) {
    if (m_copyBuffer.empty())
        m_copyBuffer.resize(nym::kCopyBufferSize);
    const std::string archiveLabel = nym::BaseName(targetPath) + " : ";
    const auto stopped = [this] { return Stopped("merge"); };
    CMergeTarget target(targetPath, m_record);
    CZipArchive source;
    // Declared after the source: its threads read it until they are stopped.
    std::optional<CBackgroundCheck> check;
    try {
        target.Open();
        nymfile::OpenPackArchive(source, sourcePath, false);
        const int n = source.GetCount();
        // An archive that is only ever appended to fills its directory: the
        // shadowed copies are dropped first, and only a patch that cannot fit
        // even then is refused.
        const int adding = CopiedEntries(source);
        if (target.Zip().GetCount() + adding > kMaxEntries) {
            const int live = static_cast<int>(nymfile::LiveEntries(target.Zip()).size());
            if (live + adding > kMaxEntries) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, __LINE__), "patch",
                                 "%s cannot hold the %d entries of the patch", targetPath.c_str(),
                                 adding);
                result.kind = UpdateResult::Kind::badPackArchive;
                result.message =
                    targetPath + "\n" + CZipException(CZipException::tooBig, targetPath).Reason();
                return false;
            }
            target.CloseUntouched();
            if (!RebuildFullArchive(targetPath, result))
                return false;
            target.Open();
        }
        // Enciphered entries are copied as they are stored (every entry is
        // enciphered from a fresh key state, so its bytes do not depend on
        // where it sits); deciphering and inflating them to check them is the
        // slow part, so it runs on threads beside the copy, and the merge
        // commits only once every entry passed.
        // The bar follows bytes, so that one large entry moves it as it is
        // checked; the counts stay in entries. Before entry i, copiedBytes[i]
        // bytes were copied, of which plainBytes[i] need no check.
        std::vector<uint16_t> stored;
        std::vector<uint64_t> copiedBytes(static_cast<size_t>(n) + 1, 0), plainBytes = copiedBytes;
        for (int i = 0; i < n; ++i) {
            CZipFileHeader header;
            const auto index = static_cast<uint16_t>(i);
            const bool entry =
                !source.IsDirectoryEntry(index) && source.GetEntryInfo(header, index);
            if (entry && header.IsEncrypted())
                stored.push_back(index);
            const uint64_t size = entry ? header.m_comprSize : 0;
            copiedBytes[i + 1] = copiedBytes[i] + size;
            plainBytes[i + 1] = plainBytes[i] + (entry && header.IsEncrypted() ? 0 : size);
        }
        check.emplace(source, LocateEntries(source, stored));
        const uint64_t totalBytes = std::max<uint64_t>(copiedBytes[n], 1);
        size_t copiedThrough = 0; // the entries copied so far
        // Once the check has ended (and gone), everything copied is checked.
        const auto post = [&](int copied) {
            const auto handled = std::min<uint64_t>(static_cast<uint64_t>(copied),
                                                    check ? check->Done() + (n - stored.size())
                                                          : static_cast<uint64_t>(n));
            const uint64_t bytes =
                std::min(copiedBytes[copiedThrough],
                         check ? check->BytesDone() + plainBytes[copiedThrough] : UINT64_MAX);
            m_progress.Current(bytes, totalBytes);
            m_progress.Counted(handled, static_cast<uint64_t>(n), nym::IProgress::Unit::entries);
        };
        post(0);
        size_t copiedStored = 0; // the position in stored of the next enciphered entry
        for (int i = 0; i < n; ++i) {
            const auto index = static_cast<uint16_t>(i);
            if (stopped()) {
                result.kind = UpdateResult::Kind::cancelled;
                return false;
            }
            if (source.IsDirectoryEntry(index))
                continue;
            if (check->Failed())
                break;
            CZipFileHeader header;
            const bool asStored = copiedStored < stored.size() && stored[copiedStored] == index;
            if (!(asStored ? source.OpenRawEntry(index) : source.OpenEntry(index)) ||
                !source.GetEntryInfo(header, index)) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, __LINE__), "patch",
                                 "entry %d of %s cannot be read", i, sourcePath.c_str());
                return false;
            }
            m_progress.Status(IApplyProgress::Stage::merging, patchLabel,
                              archiveLabel + header.m_lookupName);
            target.BeforeFirstAppend();
            const Copy copied =
                asStored ? CopyRawEntry(source, header, &target.Zip(), m_copyBuffer, stopped, false,
                                        check->CopiedCrc(copiedStored++))
                         : EncipherEntry(source, target.Zip(), header, m_copyBuffer, stopped);
            if (copied == Copy::cancelled) {
                result.kind = UpdateResult::Kind::cancelled;
                return false;
            }
            if (copied == Copy::refused) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, __LINE__), "patch",
                                 "%s refused entry %d", targetPath.c_str(), i);
                return false;
            }
            copiedThrough = static_cast<size_t>(i) + 1;
            post(i);
        }
        // Counts stop at the last entry's, as a merge checking in line posts them.
        const int last = std::max(n - 1, 0);
        if (!check->Finish(stopped, [&] { post(last); })) {
            result.kind = UpdateResult::Kind::cancelled;
            return false;
        }
        check.reset();
        if (n > 0)
            post(last);
        target.Commit();
        // The merge's end shows as a full bar (the counts stay at the last entry's).
        if (n > 0)
            m_progress.Current(static_cast<uint64_t>(n), static_cast<uint64_t>(n));
        source.Close();
        return true;
    } catch (const CZipException& e) {
        if (e.m_fileName == sourcePath) {
            result.kind = UpdateResult::Kind::badPatch;
            result.message = m_root + patchLabel;
        } else {
            result.kind = UpdateResult::Kind::badPackArchive;
            result.message = e.m_fileName;
            if (e.m_cause == CZipException::tooBig)
                result.message += std::string("\n") + e.Reason();
        }
        nymLog::LogError(nymLog::LogRecord(kLogSource, __LINE__), "patch", "merge failed: %s: %s",
                         e.m_fileName.c_str(), e.Reason());
    } catch (const nym::CFileException& e) {
        result.kind = UpdateResult::Kind::fileError;
        result.message = e.GetErrorMessage().substr(0, 512);
        *retry = e.m_cause == nym::CFileException::sharingViolation ||
                 e.m_cause == nym::CFileException::lockViolation;
    }
    // The target rolls back as it goes out of scope; the source was only read.
    return false;
}
