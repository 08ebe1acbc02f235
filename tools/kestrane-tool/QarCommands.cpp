// kestrane-tool qar list | cat | create | extract
#include "Commands.h"
#include "GuardedImpl.h"
#include "Progress.h"
#include "TreeFiles.h"
#include "platform/Text.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "source/nymPakZip.h"
#include "updater/apply/Applier.h"
#include "updater/apply/Staging.h"
#include "zip/ZipPath.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// An entry name as the terminal shows it: "/" separators, control bytes escaped.
std::string Slashes(std::string name) {
    // Converts the separators for display and escapes control bytes, so an entry name is printed
    // as text rather than as terminal control sequences.
    return nym::EscapeControls(ZipPath::ToSystemSeparators(std::move(name)));
}

// Lists every index up to GetCount, not only the live entries Extract uses. Each line shows the
// CRC-32 as eight hex digits, the uncompressed size and the name.
int List(const std::string& path) {
    CZipArchive zip;
    nymfile::OpenPackArchive(zip, path, true);
    CZipFileHeader header;
    for (int i = 0; i < zip.GetCount(); ++i) {
        zip.GetEntryInfo(header, static_cast<uint16_t>(i));
        std::printf("%08x %u %s\n", header.m_crc32, header.m_uncomprSize,
                    Slashes(header.m_lookupName).c_str());
    }
    zip.Close();
    return kExitOk;
}

int Cat(const std::string& path, const std::string& name) {
    nymfile::CPakZip pak;
    if (!pak.Open(path, true, false)) {
        std::fprintf(stderr, "%s: cannot be opened\n", path.c_str());
        return kExitFile;
    }
    // The lookup goes by normalised name, so any spelling that NormaliseName folds to the same key
    // finds the entry.
    const std::string normalised = nymfile::NormaliseName(name);
    auto file = pak.GetFile(normalised, false);
    if (!file && pak.HasFile(normalised)) {
        // There, but it does not read whole and right: a zip error, not a missing entry.
        std::fprintf(stderr, "%s: entry %s is damaged\n", path.c_str(), name.c_str());
        return kExitZip;
    }
    if (!file) {
        std::fprintf(stderr, "%s: no entry %s\n", path.c_str(), name.c_str());
        return kExitNotFound;
    }
    // The contents go to stdout raw, with no newline added.
    std::fwrite(file->GetData(), 1, file->GetSize(), stdout);
    return kExitOk;
}

int Create(const std::string& path, const std::string& folder) {
    const std::vector<std::string> files = FilesBelow(folder);
    const std::string parent = ZipPath::GetDriveAndFolder(path);
    if (!parent.empty())
        ZipPath::ForceDirectory(parent);
    CZipArchive zip;
    nymfile::CreatePackArchive(zip, path);
    std::vector<char> buffer(nym::kCopyBufferSize);
    // Every refusal ends the command with its reason: no file is left out
    // silently.
    const auto refused = [&](const char* what, const std::string& name) {
        std::fprintf(stderr, "%s: %s refused %s\n", path.c_str(), what, name.c_str());
        return kExitZip;
    };
    for (const std::string& relative : files) {
        const fs::path file = fs::path(folder) / relative;
        std::string name = relative;
        // Entries are stored with backslash separators, so "a/b.txt" from FilesBelow becomes
        // "a\b.txt".
        std::replace(name.begin(), name.end(), '/', '\\');
        struct stat st;
        // A file that cannot be stat-ed ends the command with a CFileException carrying errno and
        // the path.
        if (stat(file.c_str(), &st) != 0)
            throw nym::CFileException(nym::CFileException::fileNotFound, errno, file.string());
        // Each entry keeps the file's modification time.
        CZipFileHeader header = nymfile::NewPackEntryHeader(name, st.st_mtime);
        if (!zip.BeginNewEntry(header, -1, nullptr))
            return refused("the archive (full, or past its size limit)", name);
        nym::CFile in(file.string(), nym::CFile::modeRead);
        for (;;) {
            const size_t n = in.Read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            if (!zip.WriteNewEntry(buffer.data(), static_cast<uint32_t>(n)))
                return refused("writing", name);
        }
        if (!zip.EndNewEntry())
            return refused("finishing", name);
    }
    zip.Close();
    return kExitOk;
}

int Extract(const std::string& path, const std::string& folder) {
    CZipArchive zip;
    nymfile::OpenPackArchive(zip, path, true);
    // Only live entries are extracted, unlike List, which shows every index.
    for (uint16_t index : nymfile::LiveEntries(zip)) {
        const std::string name = nymfile::EntryName(zip, index);
        if (!zip.ExtractEntry(nullptr, 0, 0, index, folder, true, name.c_str(), 65535)) {
            std::fprintf(stderr, "%s: not extracted\n", Slashes(name).c_str());
            return kExitZip;
        }
    }
    zip.Close();
    return kExitOk;
}

// The launcher's own merge and rebuild, outside any installation.
const std::string kNoInstallation;

// The message is always printed first. Damaged results map to kExitZip, file errors to kExitFile
// and anything else to kExitFailed.
int ExitFor(const UpdateResult& result) {
    std::fprintf(stderr, "%s\n", result.message.c_str());
    return result.Damaged()                               ? kExitZip
           : result.kind == UpdateResult::Kind::fileError ? kExitFile
                                                          : kExitFailed;
}

int Merge(const std::string& target, const std::string& source) {
    // Merged into itself, the pack would wait for ever for its own lock.
    std::error_code error;
    // equivalent compares the files themselves, so two spellings of one path are caught. When
    // either path is missing, it sets error and yields false, leaving the applier to report the
    // problem.
    if (std::filesystem::equivalent(target, source, error)) {
        std::fprintf(stderr, "%s: cannot be merged into itself\n", source.c_str());
        return kExitFailed;
    }
    // The base progress is passed here because merging shows no terminal line.
    IApplyProgress quiet;
    CApplier applier(quiet, kNoInstallation);
    UpdateResult result;
    if (applier.MergePackArchiveFrom(target, source, "", result))
        return kExitOk;
    // The launcher's messages name a patch or only the archive; the tool
    // names the damaged side and what is wrong with it.
    if (result.kind == UpdateResult::Kind::badPatch) {
        result.message = source + ": damaged (not a pack archive, or an entry fails its check)";
    } else if (result.kind == UpdateResult::Kind::badPackArchive) {
        // A message with a newline becomes one line: the first newline turns into ": ", so
        // "x.qar\nbad CRC" prints "x.qar: bad CRC". A message without a newline gets the generic
        // reason appended.
        const size_t reason = result.message.find('\n');
        if (reason == std::string::npos)
            result.message += ": damaged, or refused the entries";
        else
            result.message.replace(reason, 1, ": ");
    }
    return ExitFor(result);
}

int Optimize(const std::string& pack) {
    CTerminalProgress progress("rebuilding");
    CApplier applier(progress, kNoInstallation);
    const std::string folder = ZipPath::GetDriveAndFolder(pack);
    const std::string name = ZipPath::GetFileName(pack);
    // An empty folder means the pack is in the working directory, so "./" is passed instead.
    // ReplaceWithOptimized runs only after OptimizeZip succeeds, because of the short-circuit ||.
    if (!applier.OptimizeZip(folder.empty() ? "./" : folder, name) ||
        !applier.ReplaceWithOptimized(folder.empty() ? "./" : folder, name)) {
        // No start-up sweep comes after the tool: the unfinished rebuild goes
        // now (the pack itself is as it was).
        nym::DeleteFile(RebuildPath(pack));
        std::fprintf(stderr, "%s: not rebuilt\n", pack.c_str());
        return kExitZip;
    }
    return kExitOk;
}

} // namespace

// Each subcommand needs its exact argument count. Any other count, or an unknown subcommand,
// returns kUsage.
int QarCommand(const Args& args) {
    if (args.size() == 3 && args[0] == "merge")
        return Guarded([&] { return Merge(args[1], args[2]); });
    if (args.size() == 2 && args[0] == "optimize")
        return Guarded([&] { return Optimize(args[1]); });
    if (args.size() == 2 && args[0] == "list")
        return Guarded([&] { return List(args[1]); });
    if (args.size() == 3 && args[0] == "cat")
        return Guarded([&] { return Cat(args[1], args[2]); });
    if (args.size() == 3 && args[0] == "create")
        return Guarded([&] { return Create(args[1], args[2]); });
    if (args.size() == 3 && args[0] == "extract")
        return Guarded([&] { return Extract(args[1], args[2]); });
    return kUsage;
}
