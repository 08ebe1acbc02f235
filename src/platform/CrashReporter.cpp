/*
 * Writes a crash report when a fatal signal arrives, then restores the default action and raises
 * the signal again so the process still ends by it. BT_InitMailReport fills one static CrashReport
 * with the header, the log path and its folder, and the names of the five signals of kSignals,
 * gives the handler an alternate stack and installs it for those signals. BT_SetAgreementAskText
 * and BT_SetMailBody update the same record later. The handler first runs the callback, which may
 * hand its text to BT_SetMailBody, then appends the header, agreement, signal name and body to the
 * log.
 */
#include "CrashReporter.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace nym {

namespace {

// Everything the handler needs is prepared when arming, so that the handler
// itself neither allocates nor locks.
struct CrashReport {
    // Application name, mail server and receiver, built once so the handler only copies bytes.
    std::string header;
    std::string agreement;
    std::string logFilePath;
    // The log path up to and including its last slash, or empty when the path has none.
    std::string logFolder;
    std::string signalNames[5]; // of kSignals, in order: strsignal is not async-signal-safe
    CrashMailBodyCallback callback = nullptr;
    const char* body = nullptr;
    // Set on the first entry, so a second fatal signal raised while a report is being written
    // skips straight to the default action.
    volatile sig_atomic_t handling = 0;
};

// A function-local static, first built by BT_InitMailReport before any handler is installed, so
// the handler never constructs it.
CrashReport& Report() {
    static CrashReport report;
    return report;
}

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Loops over partial writes and gives up at the first failed or empty write, leaving the rest
// unwritten.
void WriteAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n <= 0)
            return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void WriteText(int fd, const char* text) {
    WriteAll(fd, text, strlen(text));
}

void OnFatalSignal(int sig) {
    CrashReport& r = Report();
    if (!r.handling) {
        r.handling = 1;
        if (r.callback)
            r.callback(0);
        // The log may name the player's folders and servers: the report is
        // the user's alone, also when an older one was left readable.
        mkdir(r.logFolder.c_str(), 0700);
        int fd = open(r.logFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                      0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            WriteAll(fd, r.header.data(), r.header.size());
            WriteText(fd, "Agreement: ");
            WriteAll(fd, r.agreement.data(), r.agreement.size());
            WriteText(fd, "\nSignal: ");
            const char* name = "unknown signal";
            // The index into kSignals is also the index into signalNames, which were filled in the
            // same order.
            for (size_t i = 0; i < std::size(kSignals); ++i)
                if (kSignals[i] == sig)
                    name = r.signalNames[i].c_str();
            WriteText(fd, name);
            WriteText(fd, "\n\n");
            if (r.body)
                WriteText(fd, r.body);
            WriteText(fd, "\n");
            fsync(fd);
            close(fd);
        }
    }
    // With the default action restored, the raised signal ends the process as it would have
    // without the handler, producing a core dump where the system is set up for one.
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void BT_InitMailReport(const char* appName, const char* mailServer, const char* mailReceiver,
                       const char* logFilePath, CrashMailBodyCallback callback) {
    CrashReport& r = Report();
    r.header = std::string("Crash report of ") + appName + "\nMail server: " + mailServer +
               "\nMail receiver: " + mailReceiver + "\n";
    r.logFilePath = logFilePath;
    // For "/home/u/logs/crash.txt" this keeps "/home/u/logs/"; without a slash rfind gives npos,
    // npos + 1 wraps to 0 and the folder is empty.
    r.logFolder = r.logFilePath.substr(0, r.logFilePath.rfind('/') + 1);
    r.callback = callback;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        r.signalNames[i] = strsignal(kSignals[i]);

    // An overflowed stack still gets its report.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    // SA_ONSTACK runs the handler on altStack; SA_RESETHAND puts back the default action on entry,
    // so the same signal raised inside the handler ends the process.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        sigaction(sig, &sa, nullptr);
}

void BT_SetAgreementAskText(const char* text) {
    // Copied into the record, so the caller's text may go away afterwards.
    Report().agreement = text;
}

void BT_SetMailBody(const char* text) {
    // Unlike the agreement text, only the pointer is stored; the text must outlive any report
    // written after this call.
    Report().body = text;
}

} // namespace nym
