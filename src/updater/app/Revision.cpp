#include "updater/app/Revision.h"

#include "platform/File.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/formats/FileNames.h"

#include <cctype>
#include <climits>

int ParseRevision(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            break;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

std::optional<RevisionFailure> ReadRevisionFile(const std::string& path, int* revision) {
    nym::CFile file;
    if (!file.TryOpen(path, nym::CFile::modeReadWrite | nym::CFile::modeCreate |
                                nym::CFile::modeNoTruncate))
        return RevisionFailure{14, std::nullopt};
    file.Close();
    try {
        std::string line;
        if (!nym::ReadFirstTextLine(path, &line)) {
            line.assign(1, '0');
            nym::WriteFileAtomic(path, line, nym::CAtomicFile::kOwn);
        }
        *revision = ParseRevision(line);
    } catch (const nym::CFileException& e) {
        return RevisionFailure{23, e.GetErrorMessage()};
    }
    return std::nullopt;
}

std::optional<RevisionFailure> WriteRevisionFile(const std::string& path, int revision) {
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

int ReadRevision() {
    int revision = 0;
    if (auto failure = ReadRevisionFile(InstallPath(kRevisionFileName), &revision))
        RevisionFatal(*failure);
    // No release is numbered below 0: such a file says nothing about what is
    // installed, and read as a huge revision it would make every update look done.
    if (revision < 0)
        RevisionFatal(RevisionFailure{kNegativeRevision, std::nullopt});
    return revision;
}

void WriteRevision(int revision) {
    if (auto failure = WriteRevisionFile(InstallPath(kRevisionFileName), revision))
        RevisionFatal(*failure);
}
