// A file of the installation rebuilt from a binary delta, written the way
// extraction writes a file: beside its target under the staging name,
// recorded before it exists, checked, then renamed over the target. The
// rename is a step of its own, so that a caller puts every rebuilt file in
// place only once nothing else can fail on the way.
#include "delta/Delta.h"
#include "log/Log.h"
#include "platform/File.h"
#include "updater/apply/Applier.h"
#include "updater/apply/Modes.h"
#include "updater/apply/Staging.h"
#include "zip/ZipArchive.h"

static const char kLogSource[] = "UpdaterDlg_Update";

bool CApplier::RebuildFromDelta(const std::string& relativeName, const std::string& deltaPath,
                                const DeltaTarget& want, RebuiltFile* rebuilt, std::string* error) {
    const std::string target = m_root + nym::ResolveCaseBlind(m_root, relativeName, nullptr);
    const std::string staging = StagingPath(target, Staging::copying);
    // A kill leaves the installed file as it was; the start-up sweep removes the copy.
    Stage({staging});
    bool good = false;
    int osError = 0;
    {
        nym::CFile out(staging, nym::CFile::modeCreate | nym::CFile::modeReadWrite |
                                    nym::CFile::plainFileOnly | nym::CFile::replaceLink);
        good = nym::ApplyDelta(target, deltaPath, out, want.size, error, &m_progress, &osError);
        if (good)
            out.Flush();
    }
    if (good) {
        // The table is what counts, not the carrier: the bytes must be the revision's.
        uint64_t size = 0;
        const std::optional<nym::Sha256Digest> sha = nym::Sha256File(staging, &size);
        good = sha && size == want.size && *sha == want.sha256;
        if (!good)
            *error = "the rebuilt file is not the revision's";
    }
    if (!good) {
        nym::DeleteFile(staging);
        if (osError != 0)
            throw nym::CFileException(nym::CFileException::CauseFromErrno(osError), osError,
                                      staging);
        return false;
    }
    *rebuilt = {target, staging};
    return true;
}

void CApplier::PutRebuiltInPlace(const RebuiltFile& rebuilt, const CZipFileHeader& entry) {
    GiveLauncherMode(rebuilt.staging, entry, rebuilt.target);
    nym::MakeWritable(rebuilt.target);
    if (!nym::MoveFile(rebuilt.staging, rebuilt.target))
        throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno,
                                  rebuilt.target);
    nymLog::LogNotice(LOG_RECORD, "patch", "%s rebuilt from its delta", rebuilt.target.c_str());
}
