/*
 * Resolves virtual file names to entries of pack archives or to disk files, and loads their bytes.
 * CFileMgr owns the opened archive readers in a map keyed by normalised archive path. As each
 * archive is added, it fills a shared index that maps virtual path to archive path. A lookup first
 * splits a name with GetFileName into an archive name, taken from its first folder below Root(),
 * and an entry name; FindPakHolding then picks the reader. Init must run before AddPakFile or
 * GetFileName will do anything, and it also drops every reader and index entry. SetUsePak decides
 * whether LoadFile reads archives or the disk.
 */
#include "nymFileMgr.h"

#include "DirMgr.h"
#include "PackFormat.h"
#include "log/Log.h"

static const char kLogSource[] = "nymFileMgr";

namespace nymfile {

// Relative names may be written with "\"; the file system wants "/".
std::string SystemPath(std::string path) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

CFileMgr& FileMgr() {
    // Built on the first call and shared by every caller after that; Init must still be called on
    // it before archives can be added.
    static CFileMgr manager;
    return manager;
}

std::unique_ptr<IFileDsk> CFileMgr::OpenDiskFile(const std::string& path) {
    // The caller owns the returned file; a path that cannot be opened gives nullptr rather than an
    // unopened object.
    auto file = std::make_unique<CFileDsk>();
    if (!file->OpenDisk(SystemPath(path)))
        return nullptr;
    return file;
}

bool CFileMgr::IsFileInPak(const std::string& path) {
    // With pak use switched off this is false even for an entry a registered archive holds.
    return m_usePak && IsFileInRegisteredPak(path);
}

bool CFileMgr::IsFileOnDisk(const std::string& path) {
    // Existence is judged only by whether the open succeeds.
    CFileDsk file;
    return file.OpenDisk(SystemPath(path));
}

bool CFileMgr::IsFileInRegisteredPak(const std::string& path) {
    std::string archive, entry, full;
    GetFileName(path, &archive, &entry, &full);
    return FindPakHolding(entry, archive) != nullptr;
}

IPakFile* CFileMgr::FindPakHolding(const std::string& entry, const std::string& archive) {
    // With no archive named, every reader is tried in key order and the first one holding the
    // entry wins, so the same entry in two archives resolves to the one with the smaller path.
    if (archive.empty()) {
        for (auto& [name, pak] : m_paks)
            if (pak->HasFile(entry))
                return pak.get();
        return nullptr;
    }
    // A named archive is the only one consulted; an entry it lacks is not looked for elsewhere.
    IPakFile* pak = GetPakFile(archive);
    return pak && pak->HasFile(entry) ? pak : nullptr;
}

// Readers are held under their path in the form names compare in (lower
// case, "\\"), and looked up in the same form; a bare archive name (as
// GetFileName gives it) lies in the root folder.
IPakFile* CFileMgr::GetPakFile(const std::string& archive) {
    std::string key = NormaliseName(archive);
    // Only a name without a folder separator gets the root prepended; a name that already has a
    // separator is looked up as it is.
    if (key.find('\\') == std::string::npos)
        key = Root() + key;
    auto it = m_paks.find(key);
    return it == m_paks.end() ? nullptr : it->second.get();
}

bool CFileMgr::AddPakFile(const std::string& path, bool mapped, bool checkAll) {
    auto pak = std::make_unique<CPakZip>();
    // The reader is opened before the init check, but on either failure it is destroyed and
    // nothing is registered.
    if (!pak->Open(SystemPath(path), mapped, checkAll))
        return false;
    if (!m_init) {
        nymLog::LogError(LOG_RECORD, "common", "[AddPakFile] CFileMgr not init (%s)", path.c_str());
        return false;
    }
    // Entries go into the shared index before the reader is stored; m_multipleArchives decides
    // whether numbered archive names share one prefix.
    pak->RegisterFiles(m_index, m_multipleArchives);
    // A second archive with the same normalised path replaces and destroys the earlier reader,
    // although its index entries stay.
    m_paks[NormaliseName(pak->GetPath())] = std::move(pak);
    return true;
}

void CFileMgr::RemovePakFiles(const std::string& name) {
    const std::string key = NormaliseName(name);
    // Map keys are unique, so at most one reader is removed, and only on an exact match with the
    // normalised name; erase's returned iterator keeps the loop valid.
    for (auto it = m_paks.begin(); it != m_paks.end();)
        it = it->first == key ? m_paks.erase(it) : std::next(it);
}

std::unique_ptr<CFileMem> CFileMgr::LoadFile(const std::string& path, bool addZero) {
    std::string archive, entry, full;
    GetFileName(path, &archive, &entry, &full);
    // GetFileName still runs (and logs when not initialised), but with pak use off only the disk
    // is read; with it on, the disk is never consulted.
    if (!m_usePak)
        return LoadDiskFile(path, addZero);
    IPakFile* pak = FindPakHolding(entry, archive);
    return pak ? pak->GetFile(entry, addZero) : nullptr;
}

std::unique_ptr<CFileMem> CFileMgr::LoadDiskFile(const std::string& path, bool addZero) {
    CFileDsk disk;
    if (!disk.OpenDisk(SystemPath(path)))
        return nullptr;
    const uint32_t size = disk.GetSize();
    std::unique_ptr<char[]> block(
        new (std::nothrow) char[static_cast<size_t>(size) + (addZero ? 1 : 0) + 1]);
    if (!block)
        return nullptr;
    // A short read fails the load instead of returning a partly filled block.
    if (!disk.Read(block.get(), size) || disk.LastRead() != size)
        return nullptr;
    if (addZero)
        block[size] = 0;
    disk.CloseDisk();
    // The recorded size excludes the terminator byte.
    return std::make_unique<CFileMem>(std::move(block), size, path);
}

void CFileMgr::GetFileName(const std::string& path, std::string* archive, std::string* entry,
                           std::string* fullPath) {
    // Outputs are cleared first, so a call made before Init leaves all three empty.
    archive->clear();
    entry->clear();
    fullPath->clear();
    if (!m_init) {
        nymLog::LogError(LOG_RECORD, "common", "[GetFileName] CFileMgr not init (%s)",
                         path.c_str());
        return;
    }
    const std::string root = Root();
    std::string full = NormaliseName(path);
    // The root is prepended only when it appears nowhere in the name; the split below then starts
    // after its first occurrence.
    if (full.find(root) == std::string::npos)
        full = root + full;
    const std::string rest = full.substr(full.find(root) + root.size());
    const size_t slash = rest.find('\\');
    // The first folder below the root names the archive: "sound\bgm\a.ogg" gives archive
    // "sound.QAR" and entry "bgm\a.ogg", while "a.txt" gives no archive, so every reader is
    // searched.
    if (slash != std::string::npos) {
        *archive = rest.substr(0, slash) + ".QAR";
        *entry = rest.substr(slash + 1);
    } else {
        *entry = rest;
    }
    *fullPath = full;
}

std::string CFileMgr::Root() const {
    // m_secondOption switches the root between the two folders.
    return NormaliseName(nym::DirMgr().GetDir(m_secondOption ? nym::CDirMgr::kLauncherFolder
                                                             : nym::CDirMgr::kSiblingKxFolder));
}

void CFileMgr::Init(bool multipleArchives) {
    // Re-initialising discards every added archive and the whole index.
    m_paks.clear();
    m_index.clear();
    m_multipleArchives = multipleArchives;
    m_init = true;
}

} // namespace nymfile
