#include "updater/app/Revision.h"

#include "platform/File.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/formats/FileNames.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

uint32_t ParseRevision(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && text[i] == '-')
        return 0; // ReadRevisionFile refuses these
    if (i < text.size() && text[i] == '+')
        ++i;
    uint64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > UINT32_MAX)
            break;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

std::optional<RevisionFailure> ReadRevisionFile(const std::string& path, uint32_t* revision) {
    nym::CFile file;
    if (!file.TryOpen(path, nym::CFile::modeReadWrite | nym::CFile::modeCreate |
                                nym::CFile::modeNoTruncate | nym::CFile::plainFileOnly))
        return RevisionFailure{14, std::nullopt};
    file.Close();
    try {
        std::string line;
        if (!nym::ReadFirstTextLine(path, &line)) {
            line.assign(1, '0');
            nym::WriteFileAtomic(path, line, nym::CAtomicFile::kOwn);
        }
        // No release is numbered below 0: such a file says nothing about
        // what is installed, and taken as a number it would make every
        // update look done or every patch apply again.
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '-')
            return RevisionFailure{kNegativeRevision, std::nullopt};
        *revision = ParseRevision(line);
    } catch (const nym::CFileException& e) {
        return RevisionFailure{23, e.GetErrorMessage()};
    }
    return std::nullopt;
}

std::optional<RevisionFailure> WriteRevisionFile(const std::string& path, uint32_t revision) {
    // A crash must never leave an empty file: that would read as 0 and make
    // the next run apply every patch again from the start.
    nym::CAtomicFile file;
    if (!file.Open(path, nullptr, nym::CAtomicFile::kOwn))
        return RevisionFailure{33, std::nullopt};
    try {
        file.Write(std::to_string(revision));
        file.Commit();
    } catch (const nym::CFileException& e) {
        return RevisionFailure{41, e.GetErrorMessage()};
    }
    return std::nullopt;
}

namespace {

[[noreturn]] void RevisionFatal(const RevisionFailure& failure) {
    if (failure.fileError)
        FrontEnd().MessageBox(*failure.fileError, AppTitle(), IFrontEnd::IconExclamation,
                              IFrontEnd::ButtonsOk);
    FatalErrorBox(failure.number, ConfigText("UpdaterRevisionTxtNotExist"));
}

} // namespace

uint32_t ReadRevision() {
    uint32_t revision = 0;
    if (auto failure = ReadRevisionFile(InstallPath(kRevisionFileName), &revision))
        RevisionFatal(*failure);
    return revision;
}

void WriteRevision(uint32_t revision) {
    if (auto failure = WriteRevisionFile(InstallPath(kRevisionFileName), revision))
        RevisionFatal(*failure);
}
