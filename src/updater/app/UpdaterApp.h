// The application object: everything that happens before the main window.
//
// This room (app) holds start-up, the configuration, the options, the
// installed revision, the installation folder, the game launch and the
// front-end interface. Errors: the file loaders return what failed
// (std::optional, or the check number) without showing anything; the
// process-wide Load, Read and Write wrappers and start-up show the fatal
// box and end the process, as only this room and the run do.
#pragma once

#include "platform/NamedLock.h"

#include <functional>
#include <string>

extern const int kLauncherVersion;

class CUpdaterApp {
public:
    // Runs start-up in its fixed order and then the front end's main window
    // (shown by the given callback). Always returns false.
    bool InitInstance(const std::string& commandLine,
                      const std::function<bool(CUpdaterApp&)>& runMainWindow);
    int ExitInstance();

    // The application name handed to the crash reporter.
    static std::string CrashAppName(const std::string& revisionsUrl);
    // The registry key the game's path is written under.
    static std::string RegistryKey(const std::string& isTestServer, bool steam);
    static bool IsSteamSwitch(const std::string& commandLine);
    static std::string LogFileName(int year, int month, int day, int hour, int minute);

private:
    bool IsClientRunning();
    void CheckBlockedProcess();

    // Kept as the application object always has: nothing reads them back.
    std::string m_commandLine;
    bool m_steam = false;
    nym::CNamedLock m_firstGuard;
    nym::CNamedLock m_secondGuard;
};
