// The rebuild of pack archives: each is rewritten with one copy of each
// entry, the one readers use, and swapped into place.
#include "log/Log.h"
#include "platform/File.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "updater/apply/Applier.h"
#include "updater/apply/MergeJournal.h"
#include "updater/apply/Staging.h"
#include "zip/ZipEntryCheck.h"
#include "zip/ZipRawCopy.h"

#include <algorithm>
#include <optional>

static const char kLogSource[] = "UpdaterDlg_Update";

std::vector<std::string> PackArchivesIn(const std::string& folder) {
    std::vector<nym::DirEntry> entries;
    std::vector<std::string> names;
    if (!nym::ListDirectory(folder, &entries))
        return names;
    for (const nym::DirEntry& e : entries)
        if (!e.isFolder && nymfile::IsPackArchiveName(e.name))
            names.push_back(e.name);
    return names;
}

int CApplier::CountPackArchives(const std::string& folder) {
    return static_cast<int>(PackArchivesIn(folder).size());
}

bool CApplier::OptimizeFolder(const std::string& folder) {
    if (folder.empty())
        return false;
    const std::vector<std::string> names = PackArchivesIn(folder);
    m_progress.Total(0);
    m_rebuildFailure.clear();
    int sum = 0;
    for (const std::string& name : names) {
        if (!OptimizeZip(folder, name))
            return false;
        if (!ReplaceWithOptimized(folder, name)) {
            m_rebuildFailure = name + ": the rebuilt archive could not take its place";
            return false;
        }
        sum += 100;
        m_progress.Total(sum / static_cast<int>(names.size()));
    }
    return true;
}

bool CApplier::OptimizeZip(const std::string& folder, const std::string& name) {
    if (folder.empty() || !nymfile::IsPackArchiveName(name))
        return false;
    const std::string dir = folder.back() == '/' ? folder : folder + "/";
    if (m_optimizeBuffer.empty())
        m_optimizeBuffer.resize(nym::kCopyBufferSize);
    CZipArchive installed, rebuilt;
    std::optional<CBackgroundCheck> check;
    const std::string temp = RebuildPath(dir + name);
    bool writing = false; // the temporary file is this rebuild's
    // One way out of a failure: nothing more is written to either file, and
    // the unfinished rebuild is deleted before the failure is reported (the
    // start-up sweep only deletes what a killed process left).
    const auto fail = [&](const std::string& why) {
        nymLog::LogError(nymLog::LogRecord(kLogSource, __LINE__), "patch",
                         "rebuild of %s failed: %s", name.c_str(), why.c_str());
        m_rebuildFailure = name + ": " + why;
        check.reset(); // its threads read the installed archive
        rebuilt.Abort();
        installed.Abort();
        if (writing)
            nym::DeleteFile(temp);
        return false;
    };
    const auto stop = [this] { return Stopped("optimize zip"); };
    try {
        RestoreLeftMerge(dir + name);
        nymfile::OpenPackArchive(installed, dir + name, false);
        Stage({temp});
        writing = true;
        nymfile::CreatePackArchive(rebuilt, temp);
        // The copies that count, as every reader finds them, latest first.
        std::vector<uint16_t> live = nymfile::LiveEntries(installed);
        std::reverse(live.begin(), live.end());
        // Entries are copied as they are stored; deciphering and inflating
        // them to check them is the slow part, so it runs beside the copy on
        // threads of its own, and the rebuild counts only once all passed.
        check.emplace(installed, LocateEntries(installed, live));
        const auto total = static_cast<uint64_t>(live.size());
        const auto post = [&](uint64_t copied, const std::string& entry) {
            const uint64_t handled = std::min<uint64_t>(copied, check->Done());
            m_progress.Status(IApplyProgress::Stage::rebuilding, name, entry);
            m_progress.Current(handled, total);
            m_progress.Counted(handled, total, nym::IProgress::Unit::entries);
        };
        for (size_t n = 0; n < live.size(); ++n) {
            const CheckedEntry& entry = check->Entries()[n];
            if (check->Failed())
                break;
            if (!installed.OpenRawEntry(entry.index))
                return fail("entry " + std::to_string(entry.index) + " cannot be read");
            post(n, entry.header.m_lookupName);
            const RawCopy copied = CopyRawEntry(installed, entry.header, &rebuilt, m_optimizeBuffer,
                                                stop, false, check->CopiedCrc(n));
            if (copied == RawCopy::cancelled)
                return fail("cancelled");
            if (copied == RawCopy::refused)
                return fail("the rebuilt archive refused entry " + std::to_string(entry.index));
        }
        if (!check->Finish(stop, [&] { post(total, ""); }))
            return fail("cancelled");
        check.reset();
        rebuilt.Close(true); // on the disk before it may replace the archive
        installed.Close();
        return true;
    } catch (const CZipException& e) {
        return fail(e.m_fileName + ": " + e.Reason());
    } catch (const nym::CFileException& e) {
        return fail(e.GetErrorMessage());
    }
}

bool CApplier::ReplaceWithOptimized(const std::string& folder, const std::string& name) {
    if (folder.empty() || !nymfile::IsPackArchiveName(name))
        return false;
    const std::string dir = folder.back() == '/' ? folder : folder + "/";
    CWriteMarks::CHold replacing(m_marks, CWriteMarks::replacing);
    // One rename swaps the rebuilt archive in under the archive's own name:
    // there is never a moment without a pack archive under its name.
    const std::string temp = RebuildPath(dir + name);
    const bool swapped = nym::MoveFile(temp, dir + name);
    if (!swapped)
        nym::DeleteFile(temp);
    nym::SyncFolder(dir);
    return swapped;
}
