// Pack archive optimisation: every pack archive of the data folder is rebuilt
// with one copy of each entry, the one readers use, and swapped into place.
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/apply/MergeJournal.h"
#include "updater/run/UpdateRun.h"
#include "log/Log.h"
#include "platform/File.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "zip/ZipEntryCheck.h"
#include "zip/ZipRawCopy.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

void Notice(const std::string& text) {
    FrontEnd().MessageBox(text, AppTitle(), IFrontEnd::IconExclamation, IFrontEnd::ButtonsOk);
}

// The names of the pack archives directly in the folder.
std::vector<std::string> PackArchives(const std::string& folder) {
    std::vector<nym::DirEntry> entries;
    std::vector<std::string> names;
    if (!nym::ListDirectory(folder, &entries))
        return names;
    for (const nym::DirEntry& e : entries)
        if (!e.isFolder && nymfile::IsPackArchiveName(e.name))
            names.push_back(e.name);
    return names;
}

// The name without its ".qar", where the rebuild is written with ".temp".
std::string BaseOf(const std::string& name) {
    return name.substr(0, name.size() - 4);
}

} // namespace

void CUpdateRun::OptimizePackArchives() {
    if (m_updateRunning) {
        Notice(ConfigText("UpdatingWarning"));
        ++m_optimizationsEnded;
        return;
    }
    if (m_optimizing) {
        Notice(ConfigText("OptimizingWarning"));
        ++m_optimizationsEnded;
        return;
    }
    m_optimizing = true;
    SetStatus(ConfigText("Arranging"), "");
    PostTotalPercent(0);
    SetCurrentProgress(0, 0);
    const bool ok = OptimizeFolder(InstallPath("kx"));
    m_optimizing = false;
    if (ok) {
        SetStatus(ConfigText("Complete"), "");
        PostTotalPercent(100);
        SetCurrentProgress(100, 100);
        Notice(ConfigText("Optimizefinished"));
    } else {
        Notice(ConfigText("Optimizefailed"));
    }
    m_lastOptimizationOk = ok;
    ++m_optimizationsEnded;
}

int CUpdateRun::CountPackArchives(const std::string& folder) {
    return static_cast<int>(PackArchives(folder).size());
}

bool CUpdateRun::OptimizeFolder(const std::string& folder) {
    if (folder.empty())
        return false;
    const std::vector<std::string> names = PackArchives(folder);
    PostTotalPercent(0);
    int sum = 0;
    for (const std::string& name : names) {
        if (!OptimizeZip(folder, name))
            return false;
        if (!ReplaceWithOptimized(folder, name))
            return false;
        sum += 100;
        PostTotalPercent(sum / static_cast<int>(names.size()));
    }
    return true;
}

bool CUpdateRun::OptimizeZip(const std::string& folder, const std::string& name) {
    if (folder.empty() || !nymfile::IsPackArchiveName(name))
        return false;
    const std::string dir = folder.back() == '/' ? folder : folder + "/";
    if (m_optimizeBuffer.empty())
        m_optimizeBuffer.resize(nym::kCopyBufferSize);
    CZipArchive installed, rebuilt;
    std::optional<CBackgroundCheck> check;
    // One way out of a failure: nothing more is written to either file; the
    // unfinished rebuild stays as .temp and the start-up sweep deletes it.
    const auto fail = [&](const std::string& why) {
        nymLog::LogError(nymLog::LogRecord(kLogSource, __LINE__), "patch",
                         "rebuild of %s failed: %s", name.c_str(), why.c_str());
        check.reset(); // its threads read the installed archive
        rebuilt.Abort();
        installed.Abort();
        return false;
    };
    const auto stop = [this] {
        if (!TestStop())
            return false;
        nymLog::LogNotice(LOG_RECORD, "patch", "optimize zip cancelled");
        return true;
    };
    try {
        RestoreLeftMerge(dir + name);
        nymfile::OpenPackArchive(installed, dir + name, false);
        nymfile::CreatePackArchive(rebuilt, dir + BaseOf(name) + ".temp");
        // The copies that count, latest first. Names compare as every reader
        // compares them (lower case, "/" as "\"): a copy whose name differs
        // only in case is shadowed too, or the rebuilt archive would hand out
        // the older copy. Shadowed copies are left behind unread.
        std::unordered_set<std::string> written;
        std::vector<uint16_t> live;
        const int count = installed.GetCount();
        for (int i = count - 1; i >= 0; --i) {
            const auto index = static_cast<uint16_t>(i);
            CZipFileHeader header;
            if (installed.IsDirectoryEntry(index))
                continue;
            if (!installed.GetEntryInfo(header, index))
                return fail("entry " + std::to_string(i) + " cannot be read");
            if (written.insert(nymfile::NormaliseName(header.m_lookupName)).second)
                live.push_back(index);
        }
        // Entries are copied as they are stored; deciphering and inflating
        // them to check them is the slow part, so it runs beside the copy on
        // threads of its own, and the rebuild counts only once all passed.
        check.emplace(installed, LocateEntries(installed, live));
        const auto total = static_cast<uint64_t>(live.size());
        const auto post = [&](uint64_t copied, const std::string& entry) {
            const uint64_t handled = std::min<uint64_t>(copied, check->Done());
            SetStatus(name + ConfigText("Arranging"), entry);
            SetCurrentProgress(handled, total);
            PostCount(handled, total, 1);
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

bool CUpdateRun::ReplaceWithOptimized(const std::string& folder, const std::string& name) {
    if (folder.empty() || !nymfile::IsPackArchiveName(name))
        return false;
    const std::string dir = folder.back() == '/' ? folder : folder + "/";
    m_replacing = true;
    // One rename swaps the rebuilt archive in under the archive's own name:
    // there is never a moment without a pack archive under its name.
    const bool swapped = nym::MoveFile(dir + BaseOf(name) + ".temp", dir + name);
    nym::SyncFolder(dir);
    m_replacing = false;
    return swapped;
}
