// Extraction of a patch archive into the installation tree (pack archives
// through a staging copy that Merge.cpp merges).
#include "log/Log.h"
#include "platform/File.h"
#include "platform/MessageQueue.h"
#include "source/PackFormat.h"
#include "updater/apply/Applier.h"
#include "updater/apply/Staging.h"
#include "zip/ZipArchive.h"
#include "zip/ZipPath.h"

#include <strings.h>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// The entry's own name without the folder named after the patch: the last
// whole component equal to the title goes, never part of another name and
// never a component of the installation folder.
std::string RemovePatchFolder(const std::string& name, const std::string& title) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t stop = name.find_first_of("/\\", start);
        if (stop == std::string::npos)
            stop = name.size();
        if (stop > start)
            parts.push_back(name.substr(start, stop - start));
        start = stop + 1;
    }
    for (size_t i = parts.size(); i-- > 0;) {
        if (strcasecmp(parts[i].c_str(), title.c_str()) == 0) {
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

bool IsFirstPackArchive(const std::string& name) {
    return strcasecmp(name.c_str(), "kx\\dictionary.qar") == 0 ||
           strcasecmp(name.c_str(), "kx\\xml.qar") == 0;
}

// Extraction reports through posted messages; these reach the progress.
class CExtractionProgress : public nym::IMessageTarget {
public:
    enum : unsigned { kPercent = 1, kBytes = 2 };
    explicit CExtractionProgress(nym::IProgress& progress) : m_progress(progress) {}
    void PostMessage(unsigned id, uintptr_t wParam, intptr_t lParam) override {
        if (id == kPercent)
            m_progress.Current(wParam, 100);
        else if (id == kBytes)
            m_progress.Counted(wParam, static_cast<uint64_t>(lParam), nym::IProgress::Unit::bytes);
    }

private:
    nym::IProgress& m_progress;
};

} // namespace

bool CApplier::ApplyPatchArchive(const std::string& patchPath, const std::string& label,
                                 UpdateResult& result) {
    CExtractionProgress extraction(m_progress);
    CZipArchive zip;
    try {
        zip.Open(patchPath, CZipArchive::zipOpen, 0);
        // Every name is checked before the first byte is written: a bad one
        // refuses the whole patch.
        if (const int bad = zip.FirstUnsafeName(); bad >= 0) {
            nymLog::LogError(LOG_RECORD, "patch", "entry %d has a name outside the installation",
                             bad);
            throw CZipException(CZipException::badZipFile, zip.GetArchivePath());
        }
        const std::string title = zip.GetArchiveTitle();
        std::vector<uint16_t> first, rest;
        CZipFileHeader header;
        for (int i = 0; i < zip.GetCount(); ++i) {
            if (!zip.GetEntryInfo(header, static_cast<uint16_t>(i))) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, 582), "patch",
                                 "failed to get file info");
                zip.Close();
                return false;
            }
            (IsFirstPackArchive(header.GetName()) ? first : rest)
                .push_back(static_cast<uint16_t>(i));
        }
        first.insert(first.end(), rest.begin(), rest.end());
        for (uint16_t index : first) {
            if (m_progress.Stopped()) {
                nymLog::LogNotice(LOG_RECORD, "patch", "update cancelled");
                result.kind = UpdateResult::Kind::cancelled;
                zip.Close();
                return false;
            }
            if (!zip.GetEntryInfo(header, index)) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, 619), "patch",
                                 "failed to get file info");
                zip.Close();
                return false;
            }
            const std::string name = RemovePatchFolder(header.GetName(), title);
            if (name.empty() && header.IsDirectory())
                continue; // the folder named after the patch itself
            // A name that would leave the installation folder makes a bad patch;
            // nothing is written for it.
            if (!ZipPath::IsSafeRelativeName(name))
                throw CZipException(CZipException::badZipFile, zip.GetArchivePath());
            bool exists = false;
            const std::string target = nym::ResolveCaseBlind(m_root, name, &exists);
            const bool pack = nymfile::IsPackArchiveName(target) && !header.IsDirectory();
            if (header.IsDirectory()) {
                if (!zip.ExtractEntry(nullptr, 0, 0, index, m_root, true, target.c_str(), 65535))
                    return false;
                continue;
            }
            if (exists && pack) {
                const std::string staging = StagingPath(target, Staging::source);
                nymLog::LogNotice(LOG_RECORD, "common", "extract <%s> into <%s>", staging.c_str(),
                                  m_root.c_str());
                m_progress.Status(IApplyProgress::Stage::extracting, label, staging);
                if (!zip.ExtractEntry(&extraction, CExtractionProgress::kPercent,
                                      CExtractionProgress::kBytes, index, m_root, true,
                                      staging.c_str(), 65535))
                    return false;
                const std::string targetPath = m_root + target;
                nymLog::LogNotice(LOG_RECORD, "common", "merging <%s> in <%s>", targetPath.c_str(),
                                  label.c_str());
                if (!MergePackArchive(targetPath, label, result))
                    return false;
                continue;
            }
            // Files are written beside their target and renamed over it, so
            // that an interruption never leaves a half-written file under the
            // real name (the start-up sweep drops the unfinished copy).
            const std::string copying = StagingPath(target, Staging::copying);
            if (exists) {
                m_progress.Status(IApplyProgress::Stage::extracting, label, target);
                if (!zip.ExtractEntry(&extraction, CExtractionProgress::kPercent,
                                      CExtractionProgress::kBytes, index, m_root, true,
                                      copying.c_str(), 65535))
                    return false;
            } else if (!zip.ExtractEntry(nullptr, 0, 0, index, m_root, true, copying.c_str(),
                                         65535)) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, 665), "patch",
                                 "failed to extract file");
                return false;
            }
            const std::string from = m_root + copying, to = m_root + target;
            if (exists && header.UnixMode() < 0)
                nym::CopyPermissions(to, from); // a replaced executable stays executable
            nym::MakeWritable(to);
            if (!nym::MoveFile(from, to))
                throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, to);
        }
        zip.Close();
        return true;
    } catch (const CZipException& e) {
        result.kind = UpdateResult::Kind::badPatch;
        result.message = e.m_fileName;
    } catch (const nym::CFileException& e) {
        result.kind = UpdateResult::Kind::fileError;
        result.message = e.GetErrorMessage().substr(0, 512);
    }
    try {
        zip.Close();
    } catch (...) {
    }
    return false;
}
