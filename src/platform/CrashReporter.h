// The crash reporter: on a fatal signal it writes a report (application name,
// mail server and receiver, agreement text, then the mail body that the
// callback supplies) to the log file path, creating its folder, and then
// re-raises the signal. The calls keep the names the launcher was written for.
#pragma once

#include <cstdint>

namespace nym {

using CrashMailBodyCallback = void (*)(intptr_t);

// Arms the handler. The callback runs inside the signal handler: it may only
// do async-signal-safe work (no locks, no allocation) and hand its text to
// BT_SetMailBody.
void BT_InitMailReport(const char* appName, const char* mailServer, const char* mailReceiver,
                       const char* logFilePath, CrashMailBodyCallback callback);
void BT_SetAgreementAskText(const char* text);
// Keeps the pointer (not a copy) for the report being written.
void BT_SetMailBody(const char* text);

} // namespace nym
