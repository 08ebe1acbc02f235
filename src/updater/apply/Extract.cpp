// Extraction of a patch archive into the installation tree (pack archives
// through a staging copy that Merge.cpp merges).
#include "log/Log.h"
#include "platform/File.h"
#include "platform/MessageQueue.h"
#include "source/PackFormat.h"
#include "updater/apply/Applier.h"
#include "updater/apply/MergeJournal.h"
#include "updater/apply/Modes.h"
#include "updater/apply/Staging.h"
#include "updater/formats/FileNames.h"
#include "zip/ZipArchive.h"
#include "zip/ZipPath.h"

#include <cctype>
#include <strings.h>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

bool IsFirstPackArchive(const std::string& name) {
    return strcasecmp(name.c_str(), "kx\\dictionary.qar") == 0 ||
           strcasecmp(name.c_str(), "kx\\xml.qar") == 0;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A staging file being written: unless it reached its place, it is deleted
// when the step ends, so a failed step leaves no copy filling the disk.
class CUnfinished {
public:
    CUnfinished() = default;
    CUnfinished(const CUnfinished&) = delete;
    CUnfinished& operator=(const CUnfinished&) = delete;
    ~CUnfinished() { Drop(); }
    void Set(const std::string& path) { m_path = path; }
    void Done() { m_path.clear(); }
    void Drop() {
        if (!m_path.empty())
            nym::DeleteFile(m_path);
        m_path.clear();
    }

private:
    std::string m_path;
};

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

std::string PatchEntryName(const std::string& name, const std::string& title) {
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

bool IsLauncherOwned(const std::string& name, bool signedRelease) {
    const std::vector<std::string> components = NamedComponents(name);
    if (signedRelease && components.size() == 1 &&
        nymfile::ToLower(components[0]) == kConfigFileName)
        return false;
    // A planted staging file or journal would be taken for the launcher's
    // own by a later sweep or merge.
    const size_t slash = name.find_last_of("/\\");
    return IsLauncherPath(name) ||
           IsStagingName(slash == std::string::npos ? name : name.substr(slash + 1));
}

bool CApplier::LastPatchWrote(const std::string& relativeName) const {
    return m_written.count(Lower(relativeName)) != 0;
}

bool CApplier::ApplyPatchArchive(const std::string& patchPath, const std::string& label,
                                 UpdateResult& result, const std::set<std::string>* inPlace) {
    // A file already in place (rebuilt from a delta) is neither staged nor
    // written: the patch's copy of it may not even have been fetched.
    const auto placed = [inPlace](const std::string& name) {
        return inPlace && inPlace->count(Lower(name)) != 0;
    };
    CExtractionProgress extraction(m_progress);
    CZipArchive zip;
    m_written.clear();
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
        std::vector<std::string> staging;
        CZipFileHeader header;
        for (int i = 0; i < zip.GetCount(); ++i) {
            if (!zip.GetEntryInfo(header, static_cast<uint16_t>(i))) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, 582), "patch",
                                 "failed to get file info");
                zip.Close();
                return false;
            }
            // Refused before anything is written: no patch writes the
            // launcher's own files, and none unpacks to sizes no game has.
            const std::string name = PatchEntryName(header.GetName(), title);
            const bool launchers = IsLauncherOwned(name, m_acceptConfiguration);
            if (launchers || !header.HasPlausibleSizes()) {
                nymLog::LogError(LOG_RECORD, "patch", "%s: entry %s refused (%s)",
                                 patchPath.c_str(), header.GetName().c_str(),
                                 launchers ? "a launcher file" : "implausible size");
                throw CZipException(CZipException::badZipFile, zip.GetArchivePath());
            }
            if (!header.IsDirectory() && ZipPath::IsSafeRelativeName(name)) {
                bool exists = false;
                const std::string target = m_root + nym::ResolveCaseBlind(m_root, name, &exists);
                if (exists && nymfile::IsPackArchiveName(target)) {
                    staging.push_back(StagingPath(target, Staging::source));
                    for (const std::string& journal : JournalFiles(target))
                        staging.push_back(journal);
                } else if (!placed(name)) {
                    staging.push_back(StagingPath(target, Staging::copying));
                }
            }
            (IsFirstPackArchive(header.GetName()) ? first : rest)
                .push_back(static_cast<uint16_t>(i));
        }
        // Every staging name of the patch is on the record before the first
        // staging file is made.
        Stage(staging);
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
            const std::string name = PatchEntryName(header.GetName(), title);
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
                nym::SetDefaultPermissions(m_root + target, false);
                continue;
            }
            m_written.insert(Lower(target));
            CUnfinished unfinished;
            if (exists && pack) {
                const std::string staging = StagingPath(target, Staging::source);
                const std::string targetPath = m_root + target;
                // A run stopped after this merge and before its revision was
                // recorded applies the patch again: the archive holds the
                // entries already, and appending them again only grows it.
                const std::string merge = label + std::to_string(header.m_crc32) + " " +
                                          std::to_string(header.m_uncomprSize);
                if (m_record && m_record->Merged(targetPath, merge)) {
                    nymLog::LogNotice(LOG_RECORD, "patch", "%s has %s merged already",
                                      targetPath.c_str(), label.c_str());
                    continue;
                }
                std::vector<std::string> staged = JournalFiles(targetPath);
                staged.push_back(m_root + staging);
                Stage(staged);
                nymLog::LogNotice(LOG_RECORD, "common", "extract <%s> into <%s>", staging.c_str(),
                                  m_root.c_str());
                m_progress.Status(IApplyProgress::Stage::extracting, label, staging);
                // Merged or not, the staging copy has served once the merge ends.
                unfinished.Set(m_root + staging);
                if (!zip.ExtractEntry(&extraction, CExtractionProgress::kPercent,
                                      CExtractionProgress::kBytes, index, m_root, true,
                                      staging.c_str(), 65535))
                    return false;
                nymLog::LogNotice(LOG_RECORD, "common", "merging <%s> in <%s>", targetPath.c_str(),
                                  label.c_str());
                if (!MergePackArchive(targetPath, label, result))
                    return false;
                if (m_record)
                    m_record->AddMerged(targetPath, merge);
                continue;
            }
            if (placed(name))
                continue;
            // Files are written beside their target and renamed over it, so
            // that an interruption never leaves a half-written file under the
            // real name (the start-up sweep drops the unfinished copy).
            const std::string copying = StagingPath(target, Staging::copying);
            const std::string from = m_root + copying, to = m_root + target;
            Stage({from});
            unfinished.Set(from);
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
            GiveLauncherMode(from, header, to);
            nym::MakeWritable(to);
            if (!nym::MoveFile(from, to))
                throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, to);
            unfinished.Done();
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
