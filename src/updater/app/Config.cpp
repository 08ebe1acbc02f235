/*
 * Reads updater.config.xml into the process-wide CConfig, one value per key of a fixed key table,
 * and gives optional texts their English fallbacks. Load clears the state, reads and parses the
 * file, looks each key up among the URL or String elements and records which keys the file held,
 * even empty ones. It then walks the table in order and returns the first required key that is
 * empty, with that key's check number and a message text. Get, Has, ConfigTextOrDefault and
 * ConfigValueOrDefault read the loaded values, and LoadConfig ends the process on any failure.
 */
#include "updater/app/Config.h"

#include "platform/File.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/formats/FileNames.h"
#include "xml/Xml.h"

// Built into the program, because these messages are needed when the file itself cannot be read or
// trusted.
const char kConfigNotExistText[] = "There is not a updater.config.xml. Reinstall Kestrane!";
const char kConfigVersionText[] =
    "The version of updater.config.xml is not right. Reinstall Kestrane!";
const char kConfigNotUtf8Text[] =
    "updater.config.xml is not saved as UTF-8 text. Save it as UTF-8 or reinstall Kestrane!";

// Order matters: Load reports the first empty required key in this order. A nonzero check marks a
// required key and is the number shown; an English text is used only by the OrDefault functions.
// The table is built once, on the first call.
const std::vector<ConfigKey>& CConfig::KeyTable() {
    static const std::vector<ConfigKey> table = {
        {"Revisions", "URL", kRevisionsCheck},
        {"Notice", "URL", 197},
        {"Home", "URL", 198},
        {"ReportMailServer", "URL", 199},
        {"Checking", "String", 201},
        {"Prepairing", "String", 202},
        {"Downloading", "String", 203},
        {"Updating", "String", 204},
        {"Repairing", "String", 205},
        {"Arranging", "String", 206},
        {"Extracting", "String", 207},
        {"Merging", "String", 208},
        {"MergingWarning", "String", 209},
        {"UpdatingWarning", "String", 210},
        {"Complete", "String", 211},
        {"Fail", "String", 212},
        {"Close", "String", 213},
        {"Cancel", "String", 214},
        {"Start", "String", 215},
        {"DirectlyRun", "String", 216},
        {"WindowMode", "String", 217},
        {"CancelQuestion", "String", 218},
        {"Option", "String", 219},
        {"Update", "String", 220},
        {"Block_msnshell", "String", 221},
        {"Notice_msnshell", "String", 222},
        {"UpdaterConfigXMLNotExist", "String", 223},
        {"UpdaterConfigXMLError", "String", 224},
        {"UpdaterRevisionTxtNotExist", "String", 225},
        {"FailedFlashPlayerInit", "String", 226},
        {"DuplicatedRunImpossible", "String", 227},
        {"CannotRunKx_exe", "String", 228},
        {"UpdaterOptionXMLError", "String", 229},
        {"CannotOpenUpdaterOptionXML", "String", 230},
        {"PrefixError", "String", 231},
        {"CannotOpenFlashOCX", "String", 232},
        {"FailedConnectServer", "String", kConnectServerCheck},
        {"FailedDownLoadList", "String", 234},
        {"FailedAnalysisDownLoadList", "String", 235},
        {"FailedDownLoadFile", "String", 236},
        {"FailedUpdateFile", "String", 237},
        {"BadZipFileReDownLoad", "String", 238},
        {"Bad_QAR_File", "String", 239},
        {"FailedDownLoadPrepareList", "String", 240},
        {"FailedAnalyDnLoadPrepareList", "String", 241},
        {"FailedDownLoadQarFileList", "String", 242},
        {"FailedAnalyQarFileList", "String", 243},
        {"FailedDownLoadQarFile", "String", 244},
        {"QARDownLoadComplete", "String", 245},
        {"FailedExtractQARZipFile", "String", 246},
        {"CancelledDownload", "String", 247},
        {"CancelledUpdate", "String", 248},
        {"Optimizefinishingwarning", "String", 249},
        {"Optimizefailed", "String", 250},
        {"Optimizefinished", "String", 251},
        {"OptimizingWarning", "String", 252},
        {"OpenWithWebBrowser", "String", 0},
        {"IsTestServer", "String", 0},
        {"OpenWithoutClient", "String", 253},
        {"TotalFileProgress", "String", 254},
        {"CurrentFileProgress", "String", 255},
        {"StartAfterComplete", "String", 256},
        {"SelectWindowMode", "String", 257},
        {"ReportMailReceiver", "String", 258},
        {"SendDumpMailAgreementAsk", "String", 259},
        {"DownloadBlockSize", "String", 260},
        // Optional: the slowest transfer kept (bytes per second, for seconds).
        {"LowSpeedLimit", "String", 0},
        {"LowSpeedTime", "String", 0},
        // Optional: the download cap unless the player chose one (500K, 2M,
        // bytes per second; 0 or none: no cap).
        {"DownloadRateLimit", "String", 0},
        // Signed releases and mirrors: optional; the texts have English defaults.
        {"Mirrors", "URL", 0},
        {"ReleaseKey", "String", 0},
        {"Product", "String", 0},
        {"ReleaseNotSigned", "String", 0,
         "The patch server offers no signed release. Nothing was installed."},
        {"ReleaseBadSignature", "String", 0,
         "The release on the patch server is not signed by the publisher. Nothing was "
         "installed."},
        {"ReleaseExpired", "String", 0,
         "The release on the patch server has expired. Nothing was installed."},
        {"ReleaseOlder", "String", 0,
         "The patch server offers an older release than the one installed. Nothing was "
         "installed."},
        {"ReleaseBadFile", "String", 0,
         "A file from the patch server does not match the signed release. Nothing of its "
         "revision was installed."},
        {"ReleaseKeyInvalid", "String", 0,
         "The release key in updater.config.xml is not valid. Reinstall Kestrane!"},
        {"ReleaseSerialUnreadable", "String", 0,
         "The record of accepted releases is damaged. Delete the line named below, then start "
         "again (the README says how)."},
        {"ReleaseSerialNotStored", "String", 0,
         "Warning: the accepted release could not be recorded (is the disk full?). Older "
         "releases are not refused until it is."},
        {"LockFolderRefused", "String", 0,
         "The launcher cannot keep its lock files: the folder below belongs to another user "
         "or is open to others. Remove it, or set XDG_RUNTIME_DIR to a folder of your own."},
        // The repair in the window: optional, English defaults.
        {"RepairingWarning", "String", 0,
         "Game files are being repaired. Closing now could damage them. Please wait."},
        {"RepairIntact", "String", 0, "All game files are intact."},
        {"RepairDone", "String", 0, "The damaged game files were repaired."},
        {"RepairReinstall", "String", 0,
         "Some game files cannot be fetched from the patch server. Reinstall Kestrane!"},
        {"RepairFailed", "String", 0, "The game files could not be repaired."},
        // Messages that say what went wrong and what to do next: optional,
        // English defaults.
        {"RateLimitNotARate", "String", 0,
         "The download limit (DownloadRateLimit) in updater.config.xml is not a rate: "
         "downloads are not limited."},
        {"RevisionsNotAnAddress", "String", 0,
         "The patch server address (Revisions) in updater.config.xml is not an HTTP or HTTPS "
         "address. Reinstall Kestrane!"},
        {"Bad_QAR_FileRepairNext", "String", 0,
         "A game archive is damaged. It will be repaired when you start the launcher again."},
        {"CheckingFile", "String", 0, "Checking"},
        {"Optimizecancelled", "String", 0,
         "Rearranging the game archives was cancelled. They are as they were."},
        // The window: the game's name in box titles, the status line's place
        // (x, y, width, height in dialog units; empty turns it off) and texts.
        {"GameName", "String", 0, "Kestrane"},
        {"StatusLine", "String", 0, "23,250,212,8"},
        {"WaitingForServer", "String", 0, "waiting for the server\u2026"},
        {"CancelRebuildQuestion", "String", 0,
         "Do you want to stop rearranging the game archives? They stay as they were."},
        {"RequestDropped", "String", 0,
         "The repair or rearranging you asked for was not done: the game was started first. "
         "Ask for it again at the next start."},
    };
    return table;
}

// Returns a function-static empty string for a missing key, so the reference stays valid after the
// call.
const std::string& CConfig::Get(std::string_view key) const {
    static const std::string empty;
    auto it = m_values.find(key);
    return it == m_values.end() ? empty : it->second;
}

bool CConfig::Has(std::string_view key) const {
    return m_present.find(key) != m_present.end();
}

// Presence follows the value: empty erases the key from m_present, anything else adds it; the
// value is stored either way.
void CConfig::Set(std::string_view key, std::string value) {
    if (value.empty())
        m_present.erase(std::string(key));
    else
        m_present.emplace(key);
    m_values[std::string(key)] = std::move(value);
}

namespace {

// The Value of the first element of the group whose Key equals the key. An
// element without Key is skipped; a matching one without Value gives empty;
// nullopt when no element has the key.
std::optional<std::string> Lookup(const std::vector<CXmlNode*>& group, const char* key) {
    // The first element with the key wins; later duplicates are never looked at.
    for (const CXmlNode* node : group) {
        const CXmlAttr* k = node->GetAttr("Key");
        if (k && k->m_value == key) {
            const CXmlAttr* v = node->GetAttr("Value");
            return v ? v->m_value : std::string();
        }
    }
    return std::nullopt;
}

// UTF-16 or UTF-32 (a byte order mark, or the zero bytes of their ASCII
// letters): what an editor on another system may save, and never UTF-8.
bool IsWideText(const std::string& text) {
    return text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
           text.find('\0') != std::string::npos;
}

} // namespace

std::optional<CConfig::Failure> CConfig::Load(const std::string& path) {
    // Cleared so that a second Load starts from nothing.
    m_values.clear();
    m_present.clear();
    // Set first so the message is there even if reading fails below.
    Set("UpdaterConfigXMLNotExist", kConfigNotExistText);
    const std::string currentMessage = kConfigNotExistText;

    std::string text;
    try {
        // A file that cannot be read fails with number 101.
        text = nym::ReadJoinedTextLines(path);
    } catch (const nym::CFileException&) {
        return Failure{currentMessage, 101};
    }

    {
        CXmlNode root;
        XmlParseOptions options = LauncherParseOptions();
        root.Load(text, &options);
        // A parse error fails with 116, using the UTF-8 message when the text looks like UTF-16 or
        // UTF-32.
        if (options.errorOccurred)
            return Failure{IsWideText(text) ? kConfigNotUtf8Text : currentMessage, 116};
        const auto urls = root.GetChildren("URL");
        const auto strings = root.GetChildren("String");
        for (const ConfigKey& k : KeyTable()) {
            // Each key is searched only in its own group, so a URL key under String is not found.
            auto value = Lookup(std::string_view(k.group) == "URL" ? urls : strings, k.key);
            Set(k.key, value.value_or(std::string()));
            // Set with an empty value has just erased the key from m_present; it is put back when
            // the file held the element.
            if (value)
                m_present.insert(k.key); // given empty, still given
        }
    }

    // The version message is defaulted when the file does not supply its own.
    if (Get("UpdaterConfigXMLError").empty())
        Set("UpdaterConfigXMLError", kConfigVersionText);

    // Optional keys (check 0) and keys with a value are skipped; a missing Revisions address, for
    // example, fails with the UpdaterConfigXMLError text and 196.
    for (const ConfigKey& k : KeyTable()) {
        if (k.check == 0 || !Get(k.key).empty())
            continue;
        // The ReportMailServer key (199) is reported with the UpdaterOptionXMLError text instead.
        if (k.check == 199)
            return Failure{Get("UpdaterOptionXMLError"), 199};
        return Failure{Get("UpdaterConfigXMLError"), k.check};
    }
    return std::nullopt;
}

// A key given empty also falls back; a key with no English text gives the empty value.
std::string ConfigTextOrDefault(std::string_view key) {
    const std::string& text = ConfigText(key);
    if (!text.empty())
        return text;
    for (const ConfigKey& k : CConfig::KeyTable())
        if (key == k.key && k.english)
            return k.english;
    return text;
}

// Unlike ConfigTextOrDefault, a key given empty stays empty: StatusLine given empty turns the line
// off, while StatusLine left out gives "23,250,212,8".
std::string ConfigValueOrDefault(std::string_view key) {
    return Config().Has(key) ? ConfigText(key) : ConfigTextOrDefault(key);
}

CConfig& Config() {
    // Constructed on the first call and shared by every caller.
    static CConfig config;
    return config;
}

void LoadConfig() {
    // The file is looked for in the installation folder; FatalErrorBox shows the text with its
    // number and ends the process.
    if (auto failure = Config().Load(InstallPath(kConfigFileName)))
        FatalErrorBox(failure->number, failure->text);
}
