#include "updater/app/Option.h"

#include "log/Log.h"
#include "platform/File.h"
#include "platform/Http.h"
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

// The cap of a file's value; kRateNotChosen, logged, when it is not one.
uint64_t RateFrom(const std::string& text, const char* where) {
    uint64_t rate = 0;
    if (nym::ParseRateLimit(text, &rate))
        return rate;
    nymLog::LogWarning(LOG_RECORD, "patch", "%s: DownloadRateLimit '%s' is not a rate; no cap",
                       where, text.c_str());
    return kRateNotChosen;
}

// Given on the command line for this run only.
std::atomic<uint64_t> g_runRateLimit{kRateNotChosen};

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
    if (const CXmlAttr* rate = root.GetAttr("DownloadRateLimit"))
        options->DownloadRateLimit = RateFrom(rate->m_value, "updater.option.xml");
    return 0;
}

std::string OptionsFileText(const COptions& options) {
    CXmlNode root;
    XmlParseOptions parse = LauncherParseOptions();
    root.Load("<Option></Option>", &parse);
    root.AppendAttr("DirectlyRun", std::to_string(options.DirectlyRun));
    root.AppendAttr("WindowMode", std::to_string(options.WindowMode));
    if (const uint64_t rate = options.DownloadRateLimit; rate != kRateNotChosen)
        root.AppendAttr("DownloadRateLimit", std::to_string(rate));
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

void ChooseRateLimit(uint64_t bytesPerSecond, bool save) {
    g_runRateLimit = bytesPerSecond;
    if (!save)
        return;
    Options().DownloadRateLimit = bytesPerSecond;
    SaveOptions();
}

bool ConfiguredRateUnreadable() {
    // A cap of the player's own decides: the publisher's value is not used.
    if (g_runRateLimit != kRateNotChosen || Options().DownloadRateLimit != kRateNotChosen)
        return false;
    const std::string& configured = ConfigText("DownloadRateLimit");
    uint64_t rate = 0;
    return !configured.empty() && !nym::ParseRateLimit(configured, &rate);
}

uint64_t DownloadRateLimit() {
    if (const uint64_t given = g_runRateLimit; given != kRateNotChosen)
        return given;
    if (const uint64_t saved = Options().DownloadRateLimit; saved != kRateNotChosen)
        return saved;
    const std::string& configured = ConfigText("DownloadRateLimit");
    if (configured.empty())
        return 0;
    const uint64_t rate = RateFrom(configured, "updater.config.xml");
    return rate == kRateNotChosen ? 0 : rate;
}
