/*
 * Reads a password from the controlling terminal with echo off, and writes new files that must not
 * already exist. ReadPassword saves the terminal settings in globals and installs handlers for the
 * ending signals that restore them and re-raise the signal. It then puts back both the settings
 * and the earlier handlers. WriteExclusive creates the file, writes, syncs and closes it, and
 * removes it on any failure.
 */
#include "Password.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace nym {

namespace {

// While echo is off, a signal that ends the program (Ctrl-C at the prompt)
// must not leave the terminal without echo.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
// -1 when there are no terminal settings to restore; it holds the descriptor only while echo is
// off.
volatile sig_atomic_t g_quietTerminal = -1;
termios g_savedTerminal{};

// Resets the signal to its default action and raises it again, so the program still ends as that
// signal normally ends it.
void RestoreTerminalAndEnd(int signal) {
    if (g_quietTerminal >= 0)
        tcsetattr(g_quietTerminal, TCSAFLUSH, &g_savedTerminal);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

} // namespace

bool ReadPassword(const char* prompt, std::string* password) {
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios saved{};
    // When /dev/tty is not a terminal, echo is left alone and no handlers are set; the read still
    // happens, but the result is false.
    const bool terminal = tcgetattr(fd, &saved) == 0;
    struct sigaction before[std::size(kEndingSignals)];
    if (terminal) {
        // The globals are filled before the handlers are installed, so a signal arriving in
        // between finds settings to restore.
        g_savedTerminal = saved;
        g_quietTerminal = fd;
        struct sigaction restore {};
        restore.sa_handler = RestoreTerminalAndEnd;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &restore, &before[i]);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (write(fd, prompt, std::char_traits<char>::length(prompt)) < 0) {
    }
    password->clear();
    char c;
    bool ok = false;
    // Reads one byte at a time so nothing past the newline is consumed; end of input or an error
    // before a newline leaves ok false.
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') {
            ok = true;
            break;
        }
        *password += c;
    }
    if (terminal) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &before[i], nullptr);
        g_quietTerminal = -1;
    }
    // Because echo was off, the Enter key was not shown; this newline ends the prompt line.
    if (write(fd, "\n", 1) < 0) {
    }
    close(fd);
    return ok && terminal;
}

namespace {

bool WriteExclusive(const std::string& path, const std::string& bytes, mode_t mode) {
    // O_EXCL makes an existing path, a link included, fail rather than be overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // A partly written file is removed, so a failure leaves no file behind.
    if (!ok)
        unlink(path.c_str());
    return ok;
}

} // namespace

bool WritePrivateFile(const std::string& path, const std::string& bytes) {
    return WriteExclusive(path, bytes, 0600);
}

bool WriteNewFile(const std::string& path, const std::string& bytes) {
    return WriteExclusive(path, bytes, 0644);
}

} // namespace nym
