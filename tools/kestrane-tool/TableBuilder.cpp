#include "TableBuilder.h"

#include "platform/File.h"
#include "zip/ZipEntryCheck.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// N of a name "N.ENDING" (N decimal digits), as tables and patches are named.
std::optional<uint32_t> NumberOf(const std::string& name, const std::string& ending) {
    if (name.size() <= ending.size() ||
        name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
        return std::nullopt;
    const std::string digits = name.substr(0, name.size() - ending.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(digits));
}

// The highest N below revision of the names "N.ENDING" in folder.
uint32_t HighestBelow(const fs::path& folder, const std::string& ending, uint32_t revision) {
    uint32_t best = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (const auto n = NumberOf(e.path().filename().string(), ending); n && *n < revision)
            best = std::max(best, *n);
    return best;
}

} // namespace

std::optional<CReleaseTable> LoadPreviousTable(const std::string& server, uint32_t revision) {
    const fs::path folder = fs::path(server + kTableFolder);
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return std::nullopt;
    const uint32_t best = HighestBelow(folder, ".txt", revision);
    if (best == 0)
        return std::nullopt;
    // A patch newer than the table (made without one: by hand, or by an older
    // tool) changed what the table describes: comparing NEW with the table
    // would leave that patch's changes out, so OLD is read instead.
    if (const uint32_t patch = HighestBelow(server, ".zip", revision); patch > best) {
        std::printf("%u.zip has no table (the last is %s): OLD is read\n", patch,
                    ReleaseTableName(best).c_str());
        return std::nullopt;
    }
    const auto data = nym::ReadWholeFile(server + ReleaseTableName(best));
    auto table = CReleaseTable::Parse(std::string(data.begin(), data.end()));
    if (!table)
        throw nym::CFileException(nym::CFileException::genericException, EINVAL,
                                  server + ReleaseTableName(best) + " is not a release table");
    return table;
}

std::map<uint16_t, nym::Sha256Digest>
HashEntries(CZipArchive& zip, const std::vector<uint16_t>& indexes, const std::atomic<bool>* stop) {
    std::vector<CheckedEntry> entries = LocateEntries(zip, indexes);
    CheckLocatedEntries(zip, entries, {.hash = true, .threads = CheckThreads(), .stop = stop});
    // A stopped check leaves entries unread, with no fault and no hash.
    if (stop && *stop)
        throw std::runtime_error("stopped");
    std::map<uint16_t, nym::Sha256Digest> out;
    for (const CheckedEntry& entry : entries) {
        if (entry.cause)
            throw CZipException(entry.cause, zip.GetArchivePath());
        out[entry.index] = entry.sha256;
    }
    return out;
}

void CarryRestIn(CReleaseTable& table, const std::string& fullName) {
    table.fullArchives.push_back(fullName);
    for (auto& [name, file] : table.files)
        if (file.carrier == kNoCarrier)
            file.carrier = fullName;
    for (auto& [pack, entries] : table.packs)
        for (auto& [key, entry] : entries)
            if (entry.carrier == kNoCarrier)
                entry.carrier = fullName;
}

void WriteReleaseTable(const std::string& server, const CReleaseTable& table) {
    nym::CreateDirectories(server + kTableFolder);
    nym::WriteFileAtomic(server + ReleaseTableName(table.revision), table.Text());
}
