/*
 * Wraps Linux process services: symlink reads under /proc to identify our own and other
 * executables, posix_spawn to start programs, signals to wait for or stop children, throwaway
 * loopback sockets to find and probe local ports, and a terminal ioctl for width. StartProgram's
 * children get their own session and are reaped by a detached thread. SpawnChild's children are
 * left for the caller, who must collect them with ChildEnded or StopChild. No function keeps state
 * between calls.
 */
#include "Process.h"

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace nym {

namespace {

// Empty on failure or an empty link. The buffer keeps one byte for the terminator. The kernel
// appends " (deleted)" to the target of an unlinked file, and that suffix is cut so the base name
// still matches.
std::string ReadLink(const std::string& path) {
    char buffer[8192];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    buffer[n] = 0;
    std::string target(buffer);
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    return target;
}

// Reads at most 4096 bytes, so a longer file comes back cut short; empty when the file cannot be
// opened.
std::string ReadSmallFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buffer[4096];
    size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    out.assign(buffer, n);
    return out;
}

// Text after the last slash: "/usr/bin/tool" gives "tool"; text without a slash comes back whole.
std::string Base(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string GetExecutablePath() {
    return ReadLink("/proc/self/exe");
}

std::vector<std::string> ListProcessNames() {
    std::vector<std::string> names;
    DIR* proc = opendir("/proc");
    if (!proc)
        return names;
    while (dirent* entry = readdir(proc)) {
        const char* p = entry->d_name;
        // Only non-empty, all-digit names are process folders, so ".", ".." and "self" are
        // skipped.
        bool numeric = *p != 0;
        for (; *p; ++p)
            numeric = numeric && std::isdigit(static_cast<unsigned char>(*p));
        if (!numeric)
            continue;
        const std::string folder = std::string("/proc/") + entry->d_name + "/";
        // The exe link is often unreadable for other users' processes and for kernel threads,
        // hence the cmdline and comm fallbacks.
        std::string name = Base(ReadLink(folder + "exe"));
        if (name.empty()) {
            std::string cmdline = ReadSmallFile(folder + "cmdline");
            // cmdline separates arguments with NUL bytes; when there is none, find gives npos and
            // substr takes the whole text.
            name = Base(cmdline.substr(0, cmdline.find('\0')));
        }
        if (name.empty()) {
            name = ReadSmallFile(folder + "comm");
            // comm ends with a newline, which would otherwise become part of the name.
            while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
                name.pop_back();
        }
        if (!name.empty())
            names.push_back(name);
    }
    closedir(proc);
    return names;
}

bool StartProgram(const std::string& file, const std::string& parameters,
                  const std::string& workingFolder) {
    std::vector<std::string> args{file};
    size_t pos = 0;
    // Runs of blanks give no empty arguments: "  -a  b" becomes "-a" and "b". There is no quoting,
    // so an argument can never contain a blank.
    while (pos < parameters.size()) {
        size_t start = parameters.find_first_not_of(' ', pos);
        if (start == std::string::npos)
            break;
        size_t stop = parameters.find(' ', start);
        if (stop == std::string::npos)
            stop = parameters.size();
        args.push_back(parameters.substr(start, stop - start));
        pos = stop;
    }
    std::vector<char*> argv;
    // The pointers point into args, which outlives the posix_spawn call below.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    // A new session detaches the child from our controlling terminal, so a Ctrl+C typed there does
    // not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so file must be a path; SpawnChild uses posix_spawnp
    // instead.
    int rc = posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return false;
    // Reap the child whenever it ends, so that a launcher that stays open
    // (the settings program) leaves no zombie behind.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

// argv[0] is both the program searched on PATH and the child's first argument, so argv must not be
// empty. The child keeps our session and standard streams.
int SpawnChild(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    return pid;
}

// The guard matters because kill with 0 or -1 would signal our process group or every process we
// may signal.
void StopChild(int pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Blocks until the child is gone, so a child that ignores SIGTERM holds the caller here.
    waitpid(pid, nullptr, 0);
}

bool ChildEnded(int pid, int* exitCode) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and -1 for a pid already reaped; both
    // give false, and *exitCode is then left untouched.
    if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid)
        return false;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

void WaitForInterrupt() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals are blocked first so their default action cannot end the process and they stay
    // pending for sigwait. They remain blocked after return.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
}

int FreeLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. The
    // socket is closed right after, so another program may take the port before the caller binds
    // it. -1 on any failure.
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

bool LoopbackPortAnswers(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A blocking connect; on loopback it is refused at once when nothing listens.
    const bool answered = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return answered;
}

int TerminalColumns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

int GetOsMajorVersion() {
    return 0;
}

void ExitProcess(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit runs no atexit handlers or static destructors and does not flush stdio, hence the
    // explicit flushes just above.
    _exit(code);
}

} // namespace nym
