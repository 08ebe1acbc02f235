/*
 * Test helpers that create temporary folders and remove them with their contents, read and write
 * whole files, poll for a file to appear, make repeatable random bytes, run child programs and
 * build a launcher configuration. Run forks; the child redirects its output into two pipes,
 * applies the environment changes and becomes the program through ExecProgram. The parent drains
 * both pipes with poll until both close or the deadline passes, then reaps the child and records
 * its exit code or signal. ConfigXml walks CConfig::KeyTable in order and writes one element per
 * key that survives the defaults and overrides.
 */
#include "TestUtil.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kxtest {

TempDir::TempDir() {
    // mkdtemp rewrites the XXXXXX in place, which works because string::data() is writable. The
    // trailing "/" stored next is what lets operator/ simply concatenate names.
    std::string templ = (std::filesystem::temp_directory_path() / "kxtest-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = templ + "/";
}

TempDir::~TempDir() {
    // Every call takes the error_code overloads, so the destructor never throws. Adding owner
    // permissions first lets remove_all get into folders a test made read-only.
    std::error_code ec;
    // Read-only files and folders left by tests must not stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// For a missing file, inserting the empty rdbuf sets failbit on s and the function returns "".
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

bool WaitForFile(const std::string& path, int seconds) {
    // The loop checks 40 times a second, so the default 5 seconds gives 200 checks. The last check
    // after the loop counts a file that appears during the final sleep.
    for (int i = 0; i < seconds * 40; ++i) {
        if (Exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return Exists(path);
}

std::string RandomBytes(size_t n, unsigned seed) {
    // The same seed always yields the same sequence. Each byte keeps the low 8 bits of one 32-bit
    // draw.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

bool ZipFolder(const std::string& folder, const std::string& archive) {
    // The shell runs cd before zip, so "." stores paths relative to folder. Only exit code 0
    // counts as success.
    return Run({"/bin/sh", "-c", "cd '" + folder + "' && zip -qr '" + archive + "' ."}).exitCode ==
           0;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // Sorting makes the comparisons in tests independent of directory order.
    std::sort(names.begin(), names.end());
    return names;
}

void ExecProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path. It returns only on failure, and the
    // 127 exit then mirrors a shell's "not found".
    execv(args[0], args.data());
    _exit(127);
}

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              int timeoutSeconds, const std::string& workingFolder) {
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the executed program. The dup2 copies on 1 and
    // 2 lose the flag, so they survive the exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // With stdin on /dev/null, the child can never block waiting for terminal input.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        for (const auto& [k, v] : env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0)
            _exit(127);
        ExecProgram(argv);
    }
    // The parent must close its write ends, or reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        // Once the deadline passes, the child is killed and the loop stops. waitpid below then
        // reaps it, so signal is set and exitCode stays -1.
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or interrupted poll loops back so the deadline is checked again.
        if (poll(fds, 2, left) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too, so a closed pipe is read once, returns 0 and is marked done.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

} // namespace kxtest

#include "updater/app/Config.h"

namespace kxtest {

std::map<std::string, std::string> HeadlessLauncherEnv(const std::string& root) {
    // The empty values make Run unset both display variables.
    return {{"XDG_RUNTIME_DIR", root + "run"},
            {"XDG_CONFIG_HOME", root + "cfg"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"KESTRANE_START_PAUSE_MS", "0"},
            {"KESTRANE_HTTP_TIMEOUT_MS", "3000"}};
}

std::string ConfigXml(const std::map<std::string, std::string>& overrides) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- launcher -->\r\n"
                      "<UpdaterConfig>\r\n";
    for (const ConfigKey& k : CConfig::KeyTable()) {
        std::string value = k.key;
        if (std::string_view(k.group) == "URL")
            value = "http://127.0.0.1:9/" + value + "/";
        if (std::string_view(k.key) == "DownloadBlockSize")
            value = "8192";
        if (std::string_view(k.key) == "Block_msnshell")
            value = "no-such-program.exe";
        if (std::string_view(k.key) == "IsTestServer")
            value = "False";
        // Signed mode, mirrors, the product, the low-speed limit, the rate
        // limit and their texts only where a test asks for them.
        const std::string_view key = k.key;
        if (key == "Mirrors" || key.starts_with("Release") || key == "Product" ||
            key.starts_with("LowSpeed") || key == "DownloadRateLimit")
            value = "-";
        // The window's status line where the default skin has room for it.
        if (key == "StatusLine")
            value = "-";
        // Overrides apply after the defaults. An override of "-" therefore drops a key, and any
        // other value restores a key that defaults to "-".
        if (auto it = overrides.find(k.key); it != overrides.end())
            value = it->second;
        if (value == "-")
            continue;
        xml +=
            "  <" + std::string(k.group) + " Key=\"" + k.key + "\" Value=\"" + value + "\"/>\r\n";
    }
    // This entry is written after every table key, whatever the overrides.
    xml += "  <Number Key=\"Unused\" Value=\"1\"/>\r\n</UpdaterConfig>\r\n";
    return xml;
}

} // namespace kxtest
