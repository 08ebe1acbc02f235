// A revision fetched by binary deltas: each file whose installed copy is the
// delta's base is rebuilt beside itself from the delta and renamed over it,
// as extraction does; everything else of the revision comes from the patch
// archive, only the entries it still needs fetched by byte ranges. Every
// byte is fetched before any file is rebuilt, and every file rebuilt before
// any is renamed, so that a lost server leaves the installed revision as it
// was, as with the whole patch. The patch is then applied as always with
// the rebuilt files skipped, so pack archive merges, the staging record and
// the revision record stay one path. Any doubt (no index, a base the player
// changed, a delta that fails a check, a server without ranges, bytes that
// do not pay) ends in the whole file or the whole patch; a disk that refuses
// a rebuilt file, or a cancel, ends the update as during extraction.
#include "delta/Delta.h"
#include "log/Log.h"
#include "platform/Crypto.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Revision.h"
#include "updater/formats/DeltaIndex.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/ReleaseTable.h"
#include "updater/repair/RemoteArchive.h"
#include "updater/run/RunPoster.h"
#include "updater/run/UpdateRun.h"
#include "zip/ZipArchive.h"
#include "zip/ZipEntryCheck.h"
#include "zip/ZipException.h"
#include "zip/ZipPath.h"

#include <cinttypes>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

static const char kLogSource[] = "Deltas";

namespace {

std::string Lower(std::string text) {
    return nymfile::ToLower(text);
}

unsigned long long Ull(uint64_t n) {
    return static_cast<unsigned long long>(n);
}

// An entry of the patch archive as the route sees it.
struct PatchEntry {
    uint16_t index = 0;
    uint64_t cost = 0; // bytes a range request for it fetches
    bool pack = false; // merged into a pack archive, never rebuilt from a delta
};

// The zip entries of a local copy, by their name in the installation.
std::map<std::string, PatchEntry> PatchEntries(CZipArchive& zip) {
    std::map<std::string, PatchEntry> entries;
    const std::string title = zip.GetArchiveTitle();
    CZipFileHeader header;
    for (int i = 0; i < zip.GetCount(); ++i) {
        if (!zip.GetEntryInfo(header, static_cast<uint16_t>(i)))
            throw CZipException(CZipException::badZipFile, zip.GetArchivePath());
        if (header.IsDirectory())
            continue;
        const std::string name = PatchEntryName(header.GetName(), title);
        // The local header repeats the name and may carry its own extra field:
        // the central one's length is the estimate.
        const uint64_t cost = uint64_t{30} + header.GetName().size() + header.m_comprSize +
                              (header.IsDataDescriptor() ? 16 : 0);
        entries[Lower(name)] = {static_cast<uint16_t>(i), cost, nymfile::IsPackArchiveName(name)};
    }
    return entries;
}

// Copies [offset, offset + size) of a fetched source into its own file,
// checking its SHA-256 on the way.
bool CopyDelta(IRangeSource& source, const DeltaItem& item, const std::string& path) {
    nym::CFile out(path,
                   nym::CFile::modeCreate | nym::CFile::modeWrite | nym::CFile::plainFileOnly);
    nym::CSha256 hash;
    std::vector<char> buffer(std::min<uint64_t>(item.size, nym::kCopyBufferSize));
    for (uint64_t done = 0; done < item.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), item.size - done));
        source.Read(item.offset + done, buffer.data(), n);
        hash.Update(buffer.data(), n);
        out.Write(buffer.data(), n);
        done += n;
    }
    out.Flush();
    return hash.Final() == item.sha256;
}

void CloseQuietly(CZipArchive& zip) {
    try {
        if (!zip.IsClosed())
            zip.Close();
    } catch (...) {
    }
}

// A table's item by its name, found without regard to letter case as a
// patch's names are matched to the installed files.
template <class Item>
const Item* ListedAs(const std::map<std::string, Item>& items, const std::string& lowerName) {
    for (const auto& [name, item] : items)
        if (Lower(name) == lowerName)
            return &item;
    return nullptr;
}

const TableFile* TableFileOf(const CReleaseTable& table, const std::string& lowerName) {
    return ListedAs(table.files, lowerName);
}

// A pack archive's live entries in the table, by normalised entry name.
using TablePack = std::map<std::string, TableEntry>;

const TablePack* TablePackOf(const CReleaseTable& table, const std::string& lowerName) {
    return ListedAs(table.packs, lowerName);
}

// Whether every entry of the patch the route fetches is something the
// signed table lists: a file, or a pack archive (its entries are held to
// the table's once fetched).
bool TableHolds(const CReleaseTable& table, const std::map<std::string, PatchEntry>& entries,
                const std::set<std::string>& inPlace, const std::set<std::string>& pending) {
    for (const auto& [key, e] : entries) {
        if (inPlace.count(key) || pending.count(key))
            continue;
        if (e.pack ? !TablePackOf(table, key) : !TableFileOf(table, key)) {
            nymLog::LogNotice(LOG_RECORD, "patch",
                              "%s: the signed table does not cover it, the whole patch",
                              key.c_str());
            return false;
        }
    }
    return true;
}

// Signed, the patch's directory read by ranges is not itself signed: every
// file and pack archive the table says this patch carries must be in it, or
// a server could leave one out and the revision be recorded without it.
bool CarriedEntriesPresent(const CReleaseTable& table,
                           const std::map<std::string, PatchEntry>& entries,
                           const std::string& carrier) {
    const std::string ours = Lower(carrier);
    const auto present = [&](const std::string& name) {
        if (entries.count(Lower(name)))
            return true;
        nymLog::LogNotice(LOG_RECORD, "patch",
                          "%s: the signed table has it in %s, the patch does not: the whole patch",
                          name.c_str(), carrier.c_str());
        return false;
    };
    for (const auto& [name, file] : table.files)
        if (Lower(file.carrier) == ours && !present(name))
            return false;
    for (const auto& [name, packEntries] : table.packs)
        for (const auto& [entryName, e] : packEntries)
            if (Lower(e.carrier) == ours) {
                if (!present(name))
                    return false;
                break;
            }
    return true;
}

// Whether an entry's content has the table's size and SHA-256; read through
// the zip layer, so its own checks apply too.
bool EntryMatches(CZipArchive& zip, uint16_t index, const TableFile& file) {
    std::vector<char> buffer(nym::kCopyBufferSize);
    nym::CSha256 hash;
    uint64_t done = 0;
    zip.OpenEntry(index);
    for (uint32_t n;
         (n = zip.ReadEntry(buffer.data(), static_cast<uint32_t>(buffer.size()))) > 0;) {
        done += n;
        if (done > file.size)
            break;
        hash.Update(buffer.data(), n);
    }
    zip.CloseEntry(nullptr);
    return done == file.size && hash.Final() == file.sha256;
}

// Copies an entry's content into its own file through the zip layer, so its
// own checks apply, and no further than limit bytes; false when the entry
// fails them or is longer.
bool CopyEntry(CZipArchive& zip, uint16_t index, const std::string& path, uint64_t limit) {
    nym::CFile out(path,
                   nym::CFile::modeCreate | nym::CFile::modeWrite | nym::CFile::plainFileOnly);
    std::vector<char> buffer(nym::kCopyBufferSize);
    uint64_t done = 0;
    zip.OpenEntry(index);
    for (uint32_t n;
         (n = zip.ReadEntry(buffer.data(), static_cast<uint32_t>(buffer.size()))) > 0;) {
        if ((done += n) > limit)
            break;
        out.Write(buffer.data(), n);
    }
    out.Flush();
    return zip.CloseEntry(nullptr) == 1 && done <= limit;
}

// The most a pack archive holding the listed entries can take: their
// contents stored, and generous room for every record around them.
uint64_t PackBound(const TablePack& listed) {
    uint64_t bytes = 65536;
    for (const auto& [key, e] : listed)
        bytes += e.size + e.size / 64 + 1024 + 2 * e.name.size();
    return bytes;
}

// Whether the pack archive a patch carries (copied to copyPath) is one the
// table vouches for: the merge appends every entry of it, so each must be a
// live entry of the table with its size and SHA-256, and every entry the
// table says this patch carries must be there.
bool PackMatches(CZipArchive& zip, uint16_t index, const TablePack& listed,
                 const std::string& carrier, const std::string& copyPath) {
    if (!CopyEntry(zip, index, copyPath, PackBound(listed)))
        return false;
    CZipArchive pack;
    nymfile::OpenPackArchive(pack, copyPath, true);
    std::vector<uint16_t> indexes;
    for (int i = 0; i < pack.GetCount(); ++i)
        if (!pack.IsDirectoryEntry(static_cast<uint16_t>(i)))
            indexes.push_back(static_cast<uint16_t>(i));
    std::vector<CheckedEntry> checked = LocateEntries(pack, indexes);
    CheckLocatedEntries(pack, checked, {.hash = true});
    bool matches = true;
    std::set<std::string> carried;
    for (const CheckedEntry& c : checked) {
        const std::string key = nymfile::NormaliseName(nymfile::EntryName(pack, c.index));
        const auto found = listed.find(key);
        if (c.cause || found == listed.end() || found->second.size != c.header.m_uncomprSize ||
            found->second.sha256 != c.sha256) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s: not the signed table's", key.c_str());
            matches = false;
        }
        carried.insert(key);
    }
    for (const auto& [key, e] : listed)
        if (e.carrier == carrier && !carried.count(key)) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s: missing from the patch", key.c_str());
            matches = false;
        }
    CloseQuietly(pack);
    nym::DeleteFile(copyPath);
    return matches;
}

// Whether a fetched entry of the patch is what the signed table says:
// carrier names the patch, scratch a folder for a carried pack archive.
bool TableVouches(const CReleaseTable& table, CZipArchive& zip, const std::string& key,
                  const PatchEntry& e, const std::string& carrier, const std::string& scratch) {
    if (e.pack)
        return PackMatches(zip, e.index, *TablePackOf(table, key), carrier, scratch + "pack.qar");
    return EntryMatches(zip, e.index, *TableFileOf(table, key));
}

// The route's fetches as a download shows them: each network phase names
// the file it fetches, with what arrived of what it plans to fetch from it
// (so the speed and the server's silence are measured as for a download),
// and the total bar moves with the route's bytes as with a whole patch's.
class CRouteProgress : public nym::IProgress {
public:
    CRouteProgress(CUpdateRun& run, const uint64_t& fetched) : m_run(run), m_fetched(fetched) {}
    // A phase fetching from name begins, its bytes timed from now; what it
    // plans to fetch is not known until Plan.
    void Begin(const std::string& name);
    // The phase fetches planned bytes from here, the route routePlanned
    // (this phase's included; 0: the route's plan stands).
    void Plan(uint64_t planned, uint64_t routePlanned);
    bool Stopped() override { return m_run.Progress().Stopped(); }
    // Bytes of a range arrived: the route's count has them already.
    void Current(uint64_t, uint64_t) override;

private:
    CUpdateRun& m_run;
    const uint64_t& m_fetched; // every body byte of the route
    uint64_t m_phaseStart = 0, m_planned = 0;
    uint64_t m_routeSize = 0;
};

void CRouteProgress::Begin(const std::string& name) {
    m_run.SetStatus(ConfigText("Downloading"), name);
    m_run.Poster().BeginTransfer();
    Plan(0, 0);
}

void CRouteProgress::Plan(uint64_t planned, uint64_t routePlanned) {
    m_phaseStart = m_fetched;
    m_planned = planned;
    if (routePlanned != 0)
        m_routeSize = m_fetched + routePlanned;
}

void CRouteProgress::Current(uint64_t, uint64_t) {
    // A phase without a plan yet (the probes) counts its bytes without a total.
    const uint64_t arrived = m_fetched - m_phaseStart;
    const uint64_t done = m_planned != 0 ? std::min(arrived, m_planned) : arrived;
    m_run.Progress().Current(done, m_planned);
    m_run.Progress().Counted(done, m_planned, nym::IProgress::Unit::bytes);
    m_run.PostTotalSteps(m_fetched, m_routeSize);
}

// One revision's route: the scratch folder with the local copies, the files
// rebuilt in place, and the patch copy that holds every other entry.
class CDeltaRoute {
public:
    explicit CDeltaRoute(CUpdateRun& run)
        : m_run(run), m_sources(run.Sources()), m_progress(run, m_fetched),
          m_scratch(InstallPath(kDeltaScratchFolder)) {}
    ~CDeltaRoute() { nym::DeleteTree(m_scratch); }
    CDeltaRoute(const CDeltaRoute&) = delete;
    CDeltaRoute& operator=(const CDeltaRoute&) = delete;

    enum class Outcome {
        ready, // the files with usable deltas are rebuilt, the local copy holds the rest
        whole, // the whole patch, as if no delta existed
        failed // the update ends: Failure() says why
    };
    Outcome Prepare(const RevisionEntry& entry);
    const std::string& Patch() const { return m_patch; }
    const std::set<std::string>& InPlace() const { return m_inPlace; }
    const UpdateResult& Failure() const { return m_failure; }

private:
    // The update ends with the cancel.
    void Cancel() {
        m_failed = true;
        m_failure.kind = UpdateResult::Kind::cancelled;
    }
    // A delta fetched and checked, in its own scratch file.
    struct FetchedDelta {
        const DeltaItem* item = nullptr;
        std::string path;
    };
    bool Collect(const RevisionEntry& entry);
    // Whether a patch that came whole is the one the signed manifest names.
    bool SignedWhole(const std::string& name, const CRemoteArchive& patch) const;
    // routePlanned: the deltas and the entries the route fetches after them.
    std::vector<FetchedDelta> FetchDeltas(uint32_t revision,
                                          const std::vector<const DeltaItem*>& usable,
                                          uint64_t routePlanned);
    // Fetches one entry of the patch by its range; false when, signed, it is
    // not what the signed table says.
    bool FetchEntry(CZipArchive& zip, CRemoteArchive& patch, const std::string& key,
                    const PatchEntry& e, const std::optional<CReleaseTable>& table);
    // Rebuilds every fetched file beside itself, then puts them all in place;
    // a file its delta does not make is fetched whole first. False: the
    // whole patch, or (m_failed) the update ends.
    bool RebuildAll(const std::vector<FetchedDelta>& fetched,
                    const std::map<std::string, PatchEntry>& entries, CZipArchive& zip,
                    CRemoteArchive& patch, const std::optional<CReleaseTable>& table);
    // One line for the player: how many files came by delta and what that saved.
    void TellSaved(uint32_t revision, const std::vector<FetchedDelta>& fetched,
                   const std::map<std::string, PatchEntry>& entries) const;
    // The index of revision's deltas when they start from the installed revision.
    std::optional<CDeltaIndex> FetchIndex(uint32_t revision, uint32_t installed);
    std::optional<CReleaseTable> FetchTable(uint32_t revision);

    CUpdateRun& m_run;
    CSources& m_sources;
    uint64_t m_fetched = 0; // every body byte of the route
    CRouteProgress m_progress;
    std::string m_scratch;
    std::string m_patchName; // the patch this revision's entries come from
    std::string m_patch;
    std::set<std::string> m_inPlace; // lower case, "/" separators
    bool m_failed = false;
    UpdateResult m_failure;
};

CDeltaRoute::Outcome CDeltaRoute::Prepare(const RevisionEntry& entry) {
    if (!nym::MakeFreshFolder(m_scratch) || !nym::CreateDirectories(m_scratch + kDeltaFolder))
        return Outcome::whole;
    try {
        if (Collect(entry))
            return Outcome::ready;
        if (m_failed)
            return Outcome::failed;
    } catch (const CRepairError& e) {
        nymLog::LogWarning(LOG_RECORD, "patch", "deltas of %u: %s", entry.revision,
                           e.message.c_str());
    } catch (const nym::CHttpException& e) {
        nymLog::LogWarning(LOG_RECORD, "patch", "deltas of %u: %s", entry.revision,
                           e.m_text.c_str());
    } catch (const CZipException& e) {
        nymLog::LogWarning(LOG_RECORD, "patch", "deltas of %u: %s unreadable", entry.revision,
                           e.m_fileName.c_str());
    } catch (const nym::CFileException& e) {
        nymLog::LogWarning(LOG_RECORD, "patch", "deltas of %u: %s", entry.revision,
                           e.GetErrorMessage().c_str());
    }
    // A cancel that cut a fetch short is the update's cancel, as during the
    // rebuild: nothing the route fetched is kept for the next start.
    if (m_run.TestStop()) {
        Cancel();
        return Outcome::failed;
    }
    return Outcome::whole;
}

bool CDeltaRoute::Collect(const RevisionEntry& entry) {
    const uint32_t revision = entry.revision;
    m_patchName = entry.FileName();
    const std::optional<CDeltaIndex> index = FetchIndex(revision, ReadRevision());
    if (!index)
        return false;
    // Signed, a rebuilt file must also be what the signed table says.
    const std::optional<CReleaseTable> table =
        m_sources.Signed() ? FetchTable(revision) : std::nullopt;
    if (m_sources.Signed() && !table) {
        nymLog::LogWarning(LOG_RECORD, "patch", "no signed table of %u: no deltas", revision);
        return false;
    }
    m_progress.Begin(entry.FileName());
    CRemoteArchive patch(m_sources, entry.FileName(), m_scratch, m_fetched, &m_progress);
    EnsureDirectory(patch);
    if (patch.ServerIgnoresRanges()) {
        // The probe brought the whole patch already: it is applied as it
        // came, deltas would only add bytes.
        nymLog::LogNotice(LOG_RECORD, "patch", "%s: the server sends whole files, no deltas",
                          entry.FileName().c_str());
        if (m_sources.Signed() && !SignedWhole(entry.FileName(), patch))
            return false;
        m_patch = patch.Path();
        return true;
    }
    CZipArchive zip;
    zip.Open(patch.Path(), CZipArchive::zipOpen, 0);
    const std::map<std::string, PatchEntry> entries = PatchEntries(zip);

    // Which deltas fit the installed files.
    std::vector<const DeltaItem*> usable;
    uint64_t deltaBytes = 0;
    for (const DeltaItem& item : index->items) {
        const std::string key = Lower(item.name);
        const auto found = entries.find(key);
        // Only a plain file the patch itself writes: an index can never make
        // the launcher write anything the patch would not.
        if (found == entries.end() || found->second.pack ||
            !ZipPath::IsSafeRelativeName(item.name) || IsLauncherOwned(item.name)) {
            nymLog::LogWarning(LOG_RECORD, "patch", "delta for %s: not a file of %s",
                               item.name.c_str(), entry.FileName().c_str());
            continue;
        }
        if (table) {
            const TableFile* listed = TableFileOf(*table, key);
            if (!listed || listed->size != item.newSize || listed->sha256 != item.newSha256) {
                nymLog::LogWarning(LOG_RECORD, "patch", "delta for %s: not the signed table's",
                                   item.name.c_str());
                continue;
            }
        }
        bool exists = false;
        const std::string target =
            InstallFolder() + nym::ResolveCaseBlind(InstallFolder(), item.name, &exists);
        uint64_t size = 0;
        const std::optional<nym::Sha256Digest> sha =
            exists ? nym::Sha256File(target, &size) : std::nullopt;
        if (sha && size == item.newSize && *sha == item.newSha256) {
            // An earlier run rebuilt it and was stopped before the revision was recorded.
            m_inPlace.insert(key);
            nymLog::LogNotice(LOG_RECORD, "patch", "%s: in place already", item.name.c_str());
            continue;
        }
        if (!sha || size != item.baseSize || *sha != item.baseSha256) {
            nymLog::LogNotice(LOG_RECORD, "patch", "%s: not the delta's base, whole",
                              item.name.c_str());
            continue;
        }
        // Beyond the window a decoder accepts: not fetched at all.
        if (!nym::DeltaFits(item.baseSize, item.newSize)) {
            nymLog::LogNotice(LOG_RECORD, "patch", "%s: too large for a delta, whole",
                              item.name.c_str());
            continue;
        }
        usable.push_back(&item);
        deltaBytes += item.size;
    }
    // What the route still has to fetch: the deltas not applied yet, and
    // every entry of the patch that no rebuilt file stands for.
    std::set<std::string> pending;
    for (const DeltaItem* item : usable)
        pending.insert(Lower(item->name));
    const auto remaining = [&](bool withDeltas) {
        uint64_t bytes = withDeltas ? deltaBytes : 0;
        for (const auto& [key, e] : entries)
            if (!m_inPlace.count(key) && !(withDeltas && pending.count(key)))
                bytes += e.cost;
        return bytes;
    };
    if (usable.empty() && m_inPlace.empty()) {
        nymLog::LogNotice(LOG_RECORD, "patch", "no delta of %u fits the installation", revision);
        return false;
    }
    if (remaining(true) >= patch.WholeSize()) {
        nymLog::LogNotice(LOG_RECORD, "patch", "deltas of %u do not pay: the whole patch",
                          revision);
        return false;
    }
    if (table && (!TableHolds(*table, entries, m_inPlace, pending) ||
                  !CarriedEntriesPresent(*table, entries, entry.FileName())))
        return false;

    // Every byte the route needs comes before any file changes: the deltas,
    // then every entry that no fetched delta stands for, by ranges while
    // that is still cheaper than the whole.
    const std::vector<FetchedDelta> fetched = FetchDeltas(revision, usable, remaining(true));
    std::set<std::string> byDelta;
    for (const FetchedDelta& f : fetched)
        byDelta.insert(Lower(f.item->name));
    uint64_t rest = 0;
    for (const auto& [key, e] : entries)
        if (!m_inPlace.count(key) && !byDelta.count(key))
            rest += e.cost;
    if (rest >= patch.WholeSize()) {
        nymLog::LogNotice(LOG_RECORD, "patch", "the rest of %s costs more than it: the whole patch",
                          entry.FileName().c_str());
        return false;
    }
    if (rest != 0) {
        m_progress.Begin(entry.FileName());
        m_progress.Plan(rest, rest);
    }
    for (const auto& [key, e] : entries)
        if (!m_inPlace.count(key) && !byDelta.count(key) && !FetchEntry(zip, patch, key, e, table))
            return false;
    if (!RebuildAll(fetched, entries, zip, patch, table))
        return false;
    CloseQuietly(zip);
    nymLog::LogNotice(LOG_RECORD, "patch", "%s: %llu bytes fetched instead of %llu",
                      entry.FileName().c_str(), Ull(m_fetched), Ull(patch.WholeSize()));
    TellSaved(revision, fetched, entries);
    m_patch = patch.Path();
    return true;
}

std::vector<CDeltaRoute::FetchedDelta>
CDeltaRoute::FetchDeltas(uint32_t revision, const std::vector<const DeltaItem*>& usable,
                         uint64_t routePlanned) {
    std::vector<FetchedDelta> fetched;
    if (usable.empty())
        return fetched;
    const std::string archiveName = DeltaArchiveName(revision);
    uint64_t planned = 0;
    for (const DeltaItem* item : usable)
        planned += item->size;
    m_progress.Begin(archiveName);
    std::unique_ptr<CRemoteArchive> deltas;
    try {
        deltas = std::make_unique<CRemoteArchive>(m_sources, archiveName, m_scratch, m_fetched,
                                                  &m_progress);
    } catch (const CRepairError& e) {
        nymLog::LogWarning(LOG_RECORD, "patch", "%s: %s; every file whole", archiveName.c_str(),
                           e.message.c_str());
        return fetched;
    }
    m_progress.Plan(planned, routePlanned);
    for (const DeltaItem* item : usable) {
        try {
            deltas->Ensure(item->offset, item->size);
        } catch (const CRepairError& e) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s: delta not fetched (%s), whole",
                               item->name.c_str(), e.message.c_str());
            continue;
        }
        const std::string path = m_scratch + "delta" + std::to_string(fetched.size());
        if (!CopyDelta(*deltas, *item, path)) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s: the delta fails its check, whole",
                               item->name.c_str());
            nym::DeleteFile(path);
            continue;
        }
        fetched.push_back({item, path});
    }
    return fetched;
}

bool CDeltaRoute::FetchEntry(CZipArchive& zip, CRemoteArchive& patch, const std::string& key,
                             const PatchEntry& e, const std::optional<CReleaseTable>& table) {
    CZipFileHeader header;
    zip.GetEntryInfo(header, e.index);
    EnsureEntry(patch, header.m_diskStart, header.m_offset, header.m_comprSize,
                header.IsDataDescriptor());
    nymLog::LogNotice(LOG_RECORD, "patch", "%s: whole, %llu bytes", key.c_str(), Ull(e.cost));
    // Signed, no byte of the installation comes from an entry the
    // signed table does not vouch for.
    if (table && !TableVouches(*table, zip, key, e, m_patchName, m_scratch)) {
        nymLog::LogWarning(LOG_RECORD, "patch", "%s: an entry is not the signed table's",
                           zip.GetArchiveTitle().c_str());
        return false;
    }
    return true;
}

namespace {

// The rebuilt copies not put in place yet: whatever ends the route early
// removes them, the installed files untouched.
class CRebuiltCopies {
public:
    CRebuiltCopies() = default;
    ~CRebuiltCopies() {
        for (const auto& [key, copy] : m_copies)
            nym::DeleteFile(copy.staging);
    }
    CRebuiltCopies(const CRebuiltCopies&) = delete;
    CRebuiltCopies& operator=(const CRebuiltCopies&) = delete;
    void Add(const std::string& key, const CApplier::RebuiltFile& copy) { m_copies[key] = copy; }
    // Hands the copies over for renaming: no longer this holder's to remove.
    std::map<std::string, CApplier::RebuiltFile> Release() { return std::exchange(m_copies, {}); }

private:
    std::map<std::string, CApplier::RebuiltFile> m_copies;
};

} // namespace

bool CDeltaRoute::RebuildAll(const std::vector<FetchedDelta>& fetched,
                             const std::map<std::string, PatchEntry>& entries, CZipArchive& zip,
                             CRemoteArchive& patch, const std::optional<CReleaseTable>& table) {
    CRebuiltCopies copies;
    try {
        for (const FetchedDelta& f : fetched) {
            const DeltaItem& item = *f.item;
            const std::string key = Lower(item.name);
            std::string error;
            CApplier::RebuiltFile rebuilt;
            bool good = false;
            if (!m_run.TestStop()) {
                m_run.SetStatus(ConfigText("Updating"), item.name);
                good = m_run.Applier().RebuildFromDelta(
                    item.name, f.path, {item.newSize, item.newSha256}, &rebuilt, &error);
            }
            if (m_run.TestStop()) {
                Cancel();
                if (good)
                    nym::DeleteFile(rebuilt.staging);
                return false;
            }
            nym::DeleteFile(f.path);
            if (good) {
                copies.Add(key, rebuilt);
                continue;
            }
            // Nothing is in place yet: the file's entry is still one more range.
            nymLog::LogWarning(LOG_RECORD, "patch", "%s: %s, whole", item.name.c_str(),
                               error.c_str());
            m_progress.Begin(m_patchName);
            m_progress.Plan(entries.at(key).cost, 0);
            if (!FetchEntry(zip, patch, key, entries.at(key), table))
                return false;
        }
    } catch (const nym::CFileException& e) {
        // The disk, not the delta: the whole patch would not fit either.
        m_failed = true;
        m_failure.kind = UpdateResult::Kind::fileError;
        m_failure.message = e.GetErrorMessage().substr(0, 512);
        return false;
    }
    CZipFileHeader header;
    for (const auto& [key, copy] : copies.Release()) {
        zip.GetEntryInfo(header, entries.at(key).index);
        m_run.Applier().PutRebuiltInPlace(copy, header);
        m_inPlace.insert(key);
    }
    return true;
}

void CDeltaRoute::TellSaved(uint32_t revision, const std::vector<FetchedDelta>& fetched,
                            const std::map<std::string, PatchEntry>& entries) const {
    uint64_t files = 0, deltaBytes = 0, wholeBytes = 0;
    for (const FetchedDelta& f : fetched) {
        const std::string key = Lower(f.item->name);
        if (!m_inPlace.count(key))
            continue;
        const PatchEntry& e = entries.at(key);
        ++files;
        deltaBytes += f.item->size;
        wholeBytes += e.cost;
        nymLog::LogNotice(LOG_RECORD, "patch",
                          "%s: by delta, %llu bytes instead of %llu (%llu saved)",
                          f.item->name.c_str(), Ull(f.item->size), Ull(e.cost),
                          Ull(e.cost - std::min(e.cost, f.item->size)));
    }
    if (files == 0)
        return;
    const std::string line = "Revision " + std::to_string(revision) + ": " + std::to_string(files) +
                             (files == 1 ? " file" : " files") + " by delta, " +
                             SizeText(deltaBytes) + " instead of " + SizeText(wholeBytes);
    // A result line, as the launcher prints its results, besides the log.
    FrontEnd().PrintLine(line);
    nymLog::LogNotice(LOG_RECORD, "patch", "%s", line.c_str());
}

bool CDeltaRoute::SignedWhole(const std::string& name, const CRemoteArchive& patch) const {
    const CReleaseManifest* manifest = m_sources.Manifest();
    const ReleaseFile* file = manifest ? manifest->Find(name) : nullptr;
    // A split patch's volumes are each signed: only a single file is checked here.
    if (!file || file->size != patch.WholeSize())
        return false;
    const std::optional<nym::Sha256Digest> sha = nym::Sha256File(patch.Path());
    return sha && *sha == file->sha256;
}

std::optional<CDeltaIndex> CDeltaRoute::FetchIndex(uint32_t revision, uint32_t installed) {
    const std::string local = std::string(kDeltaScratchFolder) + "index.txt";
    // A server without deltas answers 404: the patch as always. Signed, an
    // index the manifest does not vouch for is not used either.
    if (m_sources.FetchList(DeltaIndexName(revision), local) != FetchResult::received) {
        nymLog::LogNotice(LOG_RECORD, "patch", "no deltas for revision %u", revision);
        return std::nullopt;
    }
    std::optional<CDeltaIndex> index = CDeltaIndex::Parse(nym::ReadWholeText(InstallPath(local)));
    if (!index || index->revision != revision || index->from != installed) {
        nymLog::LogNotice(LOG_RECORD, "patch", "%s is not an index of deltas from %u",
                          DeltaIndexName(revision).c_str(), installed);
        return std::nullopt;
    }
    return index;
}

std::optional<CReleaseTable> CDeltaRoute::FetchTable(uint32_t revision) {
    const std::string local = std::string(kDeltaScratchFolder) + "table.txt";
    if (m_sources.FetchList(ReleaseTableName(revision), local) != FetchResult::received)
        return std::nullopt;
    std::optional<CReleaseTable> table =
        CReleaseTable::Parse(nym::ReadWholeText(InstallPath(local)));
    if (!table || table->revision != revision)
        return std::nullopt;
    return table;
}

} // namespace

bool CUpdateRun::UpdateByDeltas(int index) {
    const RevisionEntry& entry = m_history[static_cast<size_t>(index)];
    // Deltas start from the installed revision (the index says which it
    // must be); a patch already (partly) on the disk is cheaper to finish.
    if (!entry.isZip || TestStop() || ReadRevision() >= entry.revision ||
        nym::FileLength(InstallPath(entry.FileName())) > 0)
        return false;
    // A split patch's volumes come as steps of their own before it: once
    // they are on the disk, ranges would only fetch their bytes again.
    for (const RevisionEntry& other : m_history)
        if (other.revision == entry.revision && !other.isZip)
            return false;
    std::optional<CDeltaRoute> route(std::in_place, *this);
    const CDeltaRoute::Outcome outcome = route->Prepare(entry);
    if (outcome == CDeltaRoute::Outcome::whole)
        return false;
    if (outcome == CDeltaRoute::Outcome::failed) {
        const UpdateResult failure = route->Failure();
        // Its scratch goes before the box that ends the process; its rebuilt
        // copies are gone already, so nothing it staged is left to settle.
        route.reset();
        m_record.ClearStaged();
        UpdateFailure(entry, failure);
        return false;
    }
    UpdateResult result;
    nymLog::LogNotice(LOG_RECORD, "patch", "update %d:history %u by deltas", index, entry.revision);
    ++m_steps.done;
    PostTotalSteps();
    if (UpdatePatchArchive(entry, result, route->Patch(), &route->InPlace())) {
        CompleteUpdate(entry);
        return true;
    }
    // Bytes of the local copy that the zip layer refuses: the whole patch,
    // as if the route had never been taken (the rebuilt files are the
    // revision's, and are written again from it).
    if (result.kind != UpdateResult::Kind::badPatch)
        UpdateFailure(entry, result);
    nymLog::LogWarning(LOG_RECORD, "patch", "%s by ranges is damaged (%s): the whole patch",
                       entry.FileName().c_str(), result.message.c_str());
    --m_steps.done;
    return false;
}
