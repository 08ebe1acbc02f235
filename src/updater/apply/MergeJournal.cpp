/*
 * Saves the tail of a pack archive, from its central directory's start to the end of the file,
 * into a journal beside it, and uses that journal to cut the archive back and rewrite the tail
 * after an interrupted merge. WriteMergeJournal builds the journal in memory, writes it under the
 * second name from JournalFiles and renames it onto the first. RestoreMergeJournal takes the
 * archive's writer lock through HoldArchive, checks the journal's magic, length and CRC, restores
 * the tail and then deletes the journal; a journal it cannot use goes to SetJournalAside.
 * RestoreLeftMerge runs this before a merge or rebuild, and DropMergeJournal ends a merge that
 * succeeded.
 */
#include "updater/apply/MergeJournal.h"

#include "log/Log.h"
#include "platform/Endian.h"
#include "platform/File.h"
#include "source/PackFormat.h"
#include "updater/apply/Staging.h"

#include <cerrno>
#include <cstring>
#include <zlib.h>

const char kJournalSuffix[] = ".mergejournal";
extern const char kJournalAsideSuffix[] = ".aside";

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// Eight bytes with no terminator, so sizeof kMagic is 8; it is the journal's first field.
constexpr char kMagic[8] = {'K', 'X', 'M', 'J', 'R', 'N', 'L', '1'};

void PutU64(std::string& out, uint64_t v) {
    char bytes[8];
    nym::WriteLe64(bytes, v);
    out.append(bytes, sizeof bytes);
}

uint32_t Crc(const char* data, size_t size) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

} // namespace

std::string JournalPath(const std::string& archivePath) {
    return archivePath + kJournalSuffix;
}

std::vector<std::string> JournalFiles(const std::string& archivePath) {
    const std::string journal = JournalPath(archivePath);
    return {journal, StagingPath(journal, Staging::copying)};
}

void WriteMergeJournal(const std::string& archivePath, uint64_t directoryStart) {
    nym::CFile archive(archivePath, nym::CFile::modeRead);
    const uint64_t length = archive.GetLength();
    // A start equal to the length is accepted and gives an empty tail.
    if (directoryStart > length)
        throw nym::CFileException(nym::CFileException::badSeek, EINVAL, archivePath);
    std::string tail(static_cast<size_t>(length - directoryStart), '\0');
    archive.Seek(static_cast<int64_t>(directoryStart), nym::CFile::begin);
    if (archive.Read(tail.data(), tail.size()) != tail.size())
        throw nym::CFileException(nym::CFileException::endOfFile, 0, archivePath);
    // The layout is magic, directory start, tail size, tail, then the tail's CRC, with every
    // integer 64-bit little-endian; a 100-byte tail makes a 132-byte journal.
    std::string journal(kMagic, sizeof kMagic);
    PutU64(journal, directoryStart);
    PutU64(journal, tail.size());
    journal += tail;
    PutU64(journal, Crc(tail.data(), tail.size()));
    // Written under a name of its own, known before it is made, so that the
    // staging record can name it; renamed whole into place.
    const std::vector<std::string> files = JournalFiles(archivePath);
    try {
        nym::CFile out(files[1], nym::CFile::modeCreate | nym::CFile::modeWrite |
                                     nym::CFile::plainFileOnly | nym::CFile::replaceLink);
        out.Write(journal.data(), journal.size());
        out.Flush();
        out.Close();
    } catch (const nym::CFileException&) {
        nym::DeleteFile(files[1]); // a full disk stays no fuller
        throw;
    }
    // errno is copied before DeleteFile can overwrite it.
    if (!nym::MoveFile(files[1], files[0])) {
        const int error = errno;
        nym::DeleteFile(files[1]);
        throw nym::CFileException(nym::CFileException::CauseFromErrno(error), error, files[0]);
    }
    // Makes the rename durable, not only the file's bytes.
    nym::SyncFolder(nym::FolderOf(files[0]));
}

bool HoldArchive(nym::CFile& held, const std::string& archivePath) {
    nym::CFileException error(nym::CFileException::none, 0, archivePath);
    // True when the open succeeds, and also on any failure other than a sharing or lock violation,
    // so only another writer counts as busy.
    return held.TryOpen(archivePath, nym::CFile::modeReadWrite | nym::CFile::shareDenyWrite,
                        &error) ||
           (error.m_cause != nym::CFileException::sharingViolation &&
            error.m_cause != nym::CFileException::lockViolation);
}

bool SetJournalAside(const std::string& journalPath, const char* why) {
    const std::string aside = journalPath + kJournalAsideSuffix;
    const bool moved = nym::MoveFile(journalPath, aside);
    nymLog::LogWarning(LOG_RECORD, "patch", "merge journal %s not honoured (%s): %s",
                       journalPath.c_str(), why,
                       moved ? ("set aside as " + aside).c_str() : "cannot be set aside");
    nym::SyncFolder(nym::FolderOf(journalPath));
    return moved;
}

bool RestoreMergeJournal(const std::string& journalPath, bool* busy) {
    // Expects journalPath to end in kJournalSuffix; what remains is the archive's path.
    const std::string archivePath =
        journalPath.substr(0, journalPath.size() - std::strlen(kJournalSuffix));
    // A journal only ever rewrites the pack archive it lies beside: one
    // beside anything else (a program, a missing file) was never a merge's.
    if (!nymfile::IsPackArchiveName(nym::BaseName(archivePath)) || !nym::IsRegularFile(archivePath))
        return SetJournalAside(journalPath, "no pack archive beside it");
    // The writer's lock is held throughout: a journal whose archive another
    // process is writing is that merge's own, alive, not a killed one's.
    nym::CFile held;
    // held stays open until this function returns, so no other writer can start while the archive
    // is put back.
    if (!HoldArchive(held, archivePath)) {
        if (busy)
            *busy = true;
        return false;
    }
    std::vector<char> data;
    try {
        data = nym::ReadWholeFile(journalPath);
    } catch (const nym::CFileException&) {
        // An unreadable journal leaves busy unset, so RestoreLeftMerge sets it aside.
        return false;
    }
    // The magic plus the two 64-bit fields make 24 bytes; the CRC adds 8 more after the tail.
    const size_t head = sizeof kMagic + 16;
    bool whole = data.size() >= head + 8 && std::memcmp(data.data(), kMagic, sizeof kMagic) == 0;
    uint64_t start = 0, size = 0;
    if (whole) {
        start = nym::ReadLe64(data.data() + 8);
        size = nym::ReadLe64(data.data() + 16);
        // The size test runs first, so the CRC is read only when 24 + size + 8 equals the file's
        // size; for example, a 132-byte journal allows only size 100.
        whole = size == data.size() - head - 8 &&
                nym::ReadLe64(data.data() + head + size) ==
                    Crc(data.data() + head, static_cast<size_t>(size));
    }
    if (whole) {
        try {
            nym::CFile archive(archivePath, nym::CFile::modeReadWrite);
            // Cutting first drops every entry appended after the directory start; the saved tail
            // is then written back at that start.
            archive.SetLength(start);
            archive.Seek(static_cast<int64_t>(start), nym::CFile::begin);
            archive.Write(data.data() + head, static_cast<size_t>(size));
            archive.Flush();
        } catch (const nym::CFileException&) {
            return false;
        }
    }
    // A journal that failed the checks is deleted too, and the archive is left as it stands.
    const bool deleted = nym::DeleteFile(journalPath);
    nym::SyncFolder(nym::FolderOf(journalPath));
    return deleted;
}

void DropMergeJournal(const std::string& archivePath) {
    const std::string journal = JournalPath(archivePath);
    // Throws when the journal cannot be deleted, including when it does not exist.
    if (!nym::DeleteFile(journal))
        throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, journal);
    nym::SyncFolder(nym::FolderOf(archivePath));
}

void RestoreLeftMerge(const std::string& archivePath) {
    const std::string journal = JournalPath(archivePath);
    if (!nym::FileExists(journal))
        return;
    bool busy = false;
    if (RestoreMergeJournal(journal, &busy))
        return;
    // A live merge's journal is neither restored nor set aside; the caller gets a sharing
    // violation instead.
    if (busy)
        throw nym::CFileException(nym::CFileException::sharingViolation, EWOULDBLOCK, archivePath);
    // Kept for a look, never in the way of every later merge: the archive
    // is checked as it stands, and a damaged one is healed.
    if (!SetJournalAside(journal, "the archive cannot be put back"))
        throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, journal);
}
