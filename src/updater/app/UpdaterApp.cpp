/*
 * Runs the launcher's start-up before its main window: the log file, the installation folder, the
 * configuration, the crash reporter, two single-instance guards, checks on the game client and on
 * blocked programs, the registry path and the user options. InitInstance takes these steps in a
 * fixed order because later steps read what earlier ones set: InstallPath needs the folder
 * manager, and ConfigText needs the loaded configuration. Failed checks end the process through
 * FatalErrorBox or ShowAndEnd. The static helpers only build names and keys from their arguments.
 * ExitInstance closes the second guard that step 14 takes.
 */
#include "updater/app/UpdaterApp.h"

#include "log/KXToolLogHandler.h"
#include "platform/Clock.h"
#include "platform/CrashReporter.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "source/DirMgr.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/app/Option.h"
#include "updater/formats/FileNames.h"

#include <cstdio>
#include <strings.h>
#include <vector>

static const char kLogSource[] = "Updater";

// Appended in decimal to the crash reporter's application name.
const int kLauncherVersion = 327812;

namespace {

// Names of the two launcher guards, and of the lock IsClientRunning opens to find the game client.
const char kFirstGuardName[] = "kestraneupdater";
const char kSecondGuardName[] = "kxUpdater$%&%%^@&^*($#";
const char kClientLockName[] = "kestrane";

// The numbered markers in the log show how far start-up got before it stopped.
void Marker(const char* text) {
    nymLog::LogNotice(LOG_RECORD, "common", "%s", text);
}

// The crash mail body is copied here inside the signal handler, which must not allocate.
std::vector<char>& CrashBodyBuffer() {
    // Empty until step 6 sizes it, so a crash before then adds no log lines to the mail.
    static std::vector<char> buffer;
    return buffer;
}

void FillCrashMailBody(intptr_t) {
    std::vector<char>& buffer = CrashBodyBuffer();
    if (buffer.empty())
        return;
    // Sized once before the reporter is installed, with one byte beyond the copied lines, so the
    // handler only copies into memory that already exists.
    nymLog::KXToolLogHandler::Instance()->CopyRecentLines(buffer.data(), buffer.size());
    nym::BT_SetMailBody(buffer.data());
}

} // namespace

std::string CUpdaterApp::CrashAppName(const std::string& revisionsUrl) {
    // Credentials in the address must not travel in a crash report.
    const std::string address = nym::WithoutCredentials(revisionsUrl);
    size_t scheme = address.find("://");
    // Without "://" the name takes the value from its third character on.
    size_t from = scheme == std::string::npos ? 2 : scheme + 3;
    // A value too short to reach the start position, such as "ab", leaves only the prefix and the
    // version.
    std::string rest = from < address.size() ? address.substr(from) : std::string();
    std::string name = "updater_KOR/" + rest + std::to_string(kLauncherVersion);
    // The version digits are cut as well when they fall past 511 characters.
    if (name.size() > 511)
        name.resize(511);
    return name;
}

// The comparison is exact: "true" or an empty value selects the live key.
std::string CUpdaterApp::RegistryKey(const std::string& isTestServer, bool steam) {
    std::string key = isTestServer == "True" ? "Software\\Kestrane Test" : "Software\\Kestrane";
    if (steam)
        key += "\\Steam";
    return key;
}

bool CUpdaterApp::IsSteamSwitch(const std::string& commandLine) {
    // Only a command line that is exactly "-steam", in any letter case, counts; "-steam -x" does
    // not.
    return strcasecmp(commandLine.c_str(), "-steam") == 0 && commandLine.size() == 6;
}

std::string CUpdaterApp::LogFileName(int year, int month, int day, int hour, int minute) {
    // %4d pads the year with spaces to four places and %.2d pads the other fields with zeros to
    // two digits; snprintf truncates at 64 bytes.
    char name[64];
    std::snprintf(name, sizeof name, "Log_%4d_%.2d_%.2d_%.2d_%.2d.txt", year, month, day, hour,
                  minute);
    return name;
}

bool CUpdaterApp::InitInstance(const std::string& commandLine,
                               const std::function<bool(CUpdaterApp&)>& runMainWindow) {
    // 1. Log service.
    nymLog::KXToolLogHandler::Instance();
    const std::string exePath = nym::GetExecutablePath();
    // Sets the launcher folder, which InstallFolder and InstallPath read; every later step that
    // names a file depends on it.
    nym::DirMgr().SetFromExecutable(exePath);
    const nym::LocalTime now = nym::GetLocalTime();
    const std::string logFilePath = nym::DirMgr().GetDir(nym::CDirMgr::kLauncherFolder) +
                                    kLogFolder + std::string("/") +
                                    LogFileName(now.year, now.month, now.day, now.hour, now.minute);
    nymLog::SetLogLevel(nymLog::LevelInfo, logFilePath.c_str(), 1);
    Marker("launcher start");
    Marker("#1");

    // 3. Installation folder (the launcher's folder set above), made current.
    SetAppTitle(nym::BaseName(exePath));
    // Made current so that relative paths resolve against the installation folder.
    nym::SetCurrentDirectory(InstallFolder());
    Marker("#2");

    // 4. A leftover of old installations.
    nym::DeleteFile(InstallPath("flash.ocx"));

    // 5. Configuration.
    LoadConfig();
    // Boxes carry the game's name from here on.
    SetAppTitle(ConfigTextOrDefault("GameName"));
    Marker("#3");

    // 6. Crash reporter.
    CrashBodyBuffer().assign(static_cast<size_t>(nymLog::KXToolLogHandler::kSlots) *
                                     nymLog::KXToolLogHandler::kLineSize +
                                 1,
                             0);
    // Installed after the configuration, which supplies the addresses, and after the buffer is
    // sized, so the callback has memory to copy into.
    nym::BT_InitMailReport(
        CrashAppName(ConfigText("Revisions")).c_str(), ConfigText("ReportMailServer").c_str(),
        ConfigText("ReportMailReceiver").c_str(), logFilePath.c_str(), FillCrashMailBody);
    nym::BT_SetAgreementAskText(ConfigText("SendDumpMailAgreementAsk").c_str());
    Marker("#4");

    // 7. First single-instance guard: a second launcher ends silently. A
    // lock folder someone else made must not pass for a running launcher.
    std::string refusedFolder;
    // An empty result means no lock folder could be used, and the process ends with 431 naming the
    // refused folder; a refused folder beside a usable result is only logged.
    if (nym::CNamedLock::LockFolder(&refusedFolder).empty())
        FatalErrorBox(431, ConfigTextOrDefault("LockFolderRefused") + "\n\n" + refusedFolder);
    if (!refusedFolder.empty())
        nymLog::LogWarning(LOG_RECORD, "common",
                           "lock folder %s passed over: another owner, a link or open to others",
                           refusedFolder.c_str());
    // Only alreadyExists ends start-up here, without a message; any other result continues.
    if (m_firstGuard.Create(kFirstGuardName) == nym::CNamedLock::alreadyExists)
        return false;
    // What saves of a killed launcher left: this launcher, holding the
    // guard, is the only one that writes these files now.
    for (const char* name :
         {kOptionFileName, kRevisionFileName, kSerialCopyName, kStagingRecordName, kHealListName})
        nym::RemoveTemporaries(InstallPath(name), nym::CAtomicFile::kOwn);
    if (const std::string store = nym::CRegistryStore::StorePath(); !store.empty())
        nym::RemoveTemporaries(store, nym::CAtomicFile::kOwn);
    Marker("#5");

    // 8. The game client must not run.
    if (IsClientRunning()) {
        // Ends the process with the fatal exit code, showing the information icon.
        FrontEnd().ShowAndEnd(ConfigText("OpenWithoutClient"), AppTitle(),
                              IFrontEnd::IconInformation, FrontEnd().FatalExitCode());
    }
    Marker("#6");

    // 9. (Drawing needs no start-up here.)
    Marker("#7");
    Marker("#8");

    // 10. Steam switch.
    m_steam = IsSteamSwitch(commandLine);
    nymLog::LogInfo(LOG_RECORD, "common", "use steam %d", m_steam ? 1 : 0);

    // 11. Where the game lies, for other programs.
    const std::string key = RegistryKey(ConfigText("IsTestServer"), m_steam);
    Marker("#9");
    // The key is created if missing, then opened, and path is written into it.
    nym::CRegMgr reg;
    reg.CreateKey(key);
    reg.OpenKey(key);
    reg.SetStringValue("path", InstallPath("kx.exe"));
    reg.CloseKey();
    Marker("#10");
    Marker("#11");

    // 12.
    m_commandLine = commandLine;
    Marker("#12");

    // 13. User options.
    LoadOptions();
    Marker("#14");

    // 14. Second single-instance guard.
    if (m_secondGuard.Open(kSecondGuardName) == nym::CNamedLock::ok)
        FatalErrorBox(439, ConfigText("DuplicatedRunImpossible"));
    // The Open above succeeding means another process already made this lock (439); otherwise
    // Create must succeed (442). The lock stays held until ExitInstance.
    if (m_secondGuard.Create(kSecondGuardName) != nym::CNamedLock::ok)
        FatalErrorBox(442, ConfigText("DuplicatedRunImpossible"));
    Marker("#15");

    // 16. Programs that must not run beside the launcher.
    CheckBlockedProcess();
    Marker("#16");
    Marker("#17");

    // 17. The main window.
    if (runMainWindow)
        runMainWindow(*this);
    // Reached after the window callback returns; without a callback no window is shown.
    return false;
}

int CUpdaterApp::ExitInstance() {
    m_secondGuard.Close();
    return 0;
}

bool CUpdaterApp::IsClientRunning() {
    nym::CNamedLock client;
    switch (client.Open(kClientLockName)) {
    case nym::CNamedLock::ok:
        nymLog::LogNotice(LOG_RECORD, "common", "client mutex exist");
        // The lock that was just opened is released again; a failed release is only logged.
        if (!client.Release())
            nymLog::LogError(LOG_RECORD, "common", "failed to release mutex");
        return true;
    // Only notFound counts as no client: a check that cannot be made also blocks start-up.
    case nym::CNamedLock::notFound:
        return false;
    case nym::CNamedLock::tooManyOpenFiles:
        nymLog::LogNotice(LOG_RECORD, "common", "too bad enviroment to launch updater (error:%d)",
                          client.LastError());
        return true;
    case nym::CNamedLock::accessDenied:
        nymLog::LogNotice(LOG_RECORD, "common", "kestrane is launching.");
        return true;
    default:
        nymLog::LogError(LOG_RECORD, "common", "unexpected error : %d", client.LastError());
        return true;
    }
}

void CUpdaterApp::CheckBlockedProcess() {
    // Each process name is compared with the configured name in lower case; the first match ends
    // the process.
    const std::string blocked = nym::ToLower(ConfigText("Block_msnshell"));
    for (const std::string& name : nym::ListProcessNames()) {
        if (nym::ToLower(name) == blocked) {
            FrontEnd().ShowAndEnd(ConfigText("Notice_msnshell"), AppTitle(),
                                  IFrontEnd::IconExclamation, FrontEnd().FatalExitCode());
        }
    }
}
