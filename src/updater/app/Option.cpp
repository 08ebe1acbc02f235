#include "updater/app/Option.h"

#include "log/Log.h"
#include "platform/File.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/formats/FileNames.h"
#include "xml/Xml.h"

static const char kLogSource[] = "Option";

COptions& Options() {
    static COptions options;
    return options;
}

namespace {

uint8_t FlagFrom(const std::string& text) {
    return text.find('1') != std::string::npos;
}

} // namespace

int LoadOptionsFile(const std::string& path, COptions* options) {
    *options = COptions{};
    std::string text;
    try {
        text = nym::ReadJoinedTextLines(path);
    } catch (const nym::CFileException&) {
        SaveOptionsFile(path, *options);
        return 0;
    }
    // An empty file holds no choice of the player's (a full disk or a tool
    // emptied it): the defaults stand and the file is written anew, as when
    // it is missing.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        SaveOptionsFile(path, *options);
        return 0;
    }
    CXmlNode root;
    XmlParseOptions parse = LauncherParseOptions();
    root.Load(text, &parse);
    if (parse.errorOccurred)
        return 36;
    const CXmlAttr* directlyRun = root.GetAttr("DirectlyRun");
    if (!directlyRun)
        return 39;
    options->DirectlyRun = FlagFrom(directlyRun->m_value);
    const CXmlAttr* windowMode = root.GetAttr("WindowMode");
    if (!windowMode)
        return 44;
    options->WindowMode = FlagFrom(windowMode->m_value);
    return 0;
}

std::string OptionsFileText(const COptions& options) {
    CXmlNode root;
    XmlParseOptions parse = LauncherParseOptions();
    root.Load("<Option></Option>", &parse);
    root.AppendAttr("DirectlyRun", std::to_string(options.DirectlyRun));
    root.AppendAttr("WindowMode", std::to_string(options.WindowMode));
    XmlWriteOptions write = LauncherWriteOptions();
    // Written in text mode: every LF is stored as CR LF.
    return nym::ToTextMode(root.GetXml(&write));
}

void SaveOptionsFile(const std::string& path, const COptions& options) {
    // Replaced through a temporary file, so a crash never leaves a half file
    // that would stop the next start with an option error.
    nym::CAtomicFile file;
    if (!file.Open(path, nullptr, nym::CAtomicFile::kOwn)) {
        nymLog::LogError(LOG_RECORD, "patch", "save updater.option.xml failed");
        return;
    }
    try {
        file.Write(OptionsFileText(options));
        file.Commit();
    } catch (const nym::CFileException& e) {
        ShowFileError(e);
    }
}

void LoadOptions() {
    if (int number = LoadOptionsFile(InstallPath(kOptionFileName), &Options()))
        FatalErrorBox(number, ConfigText("UpdaterOptionXMLError"));
}

void SaveOptions() {
    SaveOptionsFile(InstallPath(kOptionFileName), Options());
}
