#include "updater/app/GameLaunch.h"

#include "log/Log.h"
#include "platform/Process.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"

static const char kLogSource[] = "UpdaterDlg";

const char kGameSwitches[] = "-SERVICE -USEMULTIPLEQAR -USELOADINGIMG";

void RunGame() {
    const std::string workingFolder = InstallPath("release");
    // The elevated start ("runas") was only for one Windows version; this
    // platform reports none (GetOsMajorVersion is 0), so no verb is used.
    const std::string file = InstallPath("release/kx.exe");
    if (!nym::StartProgram(file, kGameSwitches, workingFolder)) {
        nymLog::LogError(LOG_RECORD, "common", "cannot start %s", file.c_str());
        FatalErrorBox(524, ConfigText("CannotRunKx_exe"));
    }
    nymLog::LogNotice(LOG_RECORD, "common", "game started");
}

void OpenGameSettings() {
    nym::StartProgram(InstallPath("release/kxConfig.exe"), "", InstallPath("release/"));
}
