/*
 * Starts and stops the real servers the tests talk to: nginx, python scripts, squid and varnish,
 * each listening on a loopback port. Ports come from FreePort, which lets the kernel choose one
 * and then releases it, so another process can take it before the server binds; nginx, squid and
 * varnish therefore try up to five ports, counting a child that has exited as a lost race.
 * WaitForPort only proves that something accepts connections, which is why each start also checks
 * with waitpid that its own child is still running. ServerProcess::Stop ends a started server, and
 * StoppedServer freezes one and its children for as long as it lives.
 */
#include "Servers.h"
#include <sstream>

#include "TestUtil.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kxtest {

namespace {

// Port 0 leaves the choice of port to bind.
sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

// Binding to port 0 makes the kernel assign a free port, which getsockname reads back; the socket
// is closed before returning, so the port is only free at that moment.
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// Each try uses a new socket, since a socket whose connect failed is not reused; with 20 ms
// between tries, 5000 ms allows roughly 250 tries.
bool WaitForPort(int port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(port);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Setting m_pid to -1 after the blocking wait makes a second Stop do nothing.
void ServerProcess::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

NginxServer::NginxServer(const std::string& root, const std::string& scratch,
                         const std::string& directives, const std::string& certificate,
                         const std::string& key, const std::string& httpDirectives)
    : m_tls(!certificate.empty()) {
    std::filesystem::create_directories(scratch);
    const std::string conf = scratch + "/nginx.conf";
    // A free port can be taken by another test between the look-up and the
    // bind: nginx then exits, and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreePort();
        std::string text;
        if (geteuid() == 0)
            text += "user root;\n"; // workers must read the test's private folders
        text += "daemon off;\nworker_processes 1;\npid " + scratch + "/nginx.pid;\nerror_log " +
                scratch + "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " +
                scratch + "/access.log;\n  log_format timed '$msec $request_time $status " +
                "$body_bytes_sent \"$request\"';\n  client_body_temp_path " + scratch +
                "/body;\n  proxy_temp_path " + scratch + "/proxy;\n  fastcgi_temp_path " + scratch +
                "/fastcgi;\n  uwsgi_temp_path " + scratch + "/uwsgi;\n  scgi_temp_path " + scratch +
                "/scgi;\n  default_type application/octet-stream;\n  " + httpDirectives +
                "\n  server {\n    listen 127.0.0.1:" + std::to_string(m_port) +
                (m_tls ? " ssl" : "") + ";\n    root " + root + ";\n    " + directives + "\n" +
                (m_tls ? "    ssl_certificate " + certificate + ";\n    ssl_certificate_key " +
                             key + ";\n"
                       : "") +
                "  }\n}\n";
        WriteFile(conf, text);
        m_pid = fork();
        // The child's input and output go to /dev/null while stderr is kept; -p makes scratch
        // nginx's prefix, and a failed exec exits with 127, which the parent sees as an exit.
        if (m_pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", scratch.c_str(), nullptr);
            _exit(127);
        }
        const bool listening = WaitForPort(m_port, 5000);
        int status = 0;
        // If another process took the port, WaitForPort succeeds against that listener but nginx
        // exits, so ended equals m_pid and the next attempt picks a new port.
        const pid_t ended = waitpid(m_pid, &status, WNOHANG);
        if (listening && ended == 0)
            return; // ours is the process that listens
        // Without this, Stop would signal and wait on a pid that is already reaped.
        if (ended == m_pid)
            m_pid = -1; // reaped already
        Stop();
    }
    // After five failed attempts the error log of the last one goes into the exception.
    throw std::runtime_error("nginx did not start: " + ReadFile(scratch + "/error.log"));
}

namespace {

// Starts python3 with a script of tests/servers that prints its port on its
// first line of output; returns the port, 0 when it did not start.
int StartScript(pid_t* pid, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    *pid = fork();
    if (*pid == 0) {
        // Only stdout goes to the pipe; stderr stays the test's.
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> argv{const_cast<char*>("python3")};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("python3", argv.data());
        _exit(127);
    }
    close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    char c;
    // Reads one byte at a time up to the newline, waiting at most 5 s for each; end of file or a
    // timeout ends the line early.
    while (poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(out[0]);
    const int port = std::atoi(line.c_str());
    // A line that is not a number gives 0 from atoi; a positive port must also accept connections
    // within 5 s.
    return port > 0 && WaitForPort(port, 5000) ? port : 0;
}

} // namespace

FaultServer::FaultServer(const std::string& folder, const std::string& log, double stallSeconds) {
    // The path is joined to KX_SOURCE_DIR at compile time; stallSeconds goes as text, so 1.5
    // becomes "1.500000".
    m_port = StartScript(&m_pid, {KX_SOURCE_DIR "/tests/servers/faultserver.py", folder, log,
                                  std::to_string(stallSeconds)});
    if (m_port == 0)
        throw std::runtime_error("fault server did not start");
}

ProxyServer::ProxyServer(const std::string& log) {
    m_port = StartScript(&m_pid, {KX_SOURCE_DIR "/tests/servers/proxy.py", log});
    if (m_port == 0)
        throw std::runtime_error("proxy did not start");
}

void MakeCertificate(const std::string& folder) {
    std::filesystem::create_directories(folder);
    const auto made =
        Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
             folder + "/key.pem", "-out", folder + "/cert.pem"});
    if (made.exitCode != 0)
        throw std::runtime_error("openssl: " + made.err);
}

StoppedServer::StoppedServer(pid_t server) : m_stopped{server} {
    // nginx and its workers: they go on when they are continued.
    std::istringstream children(ReadFile("/proc/" + std::to_string(server) + "/task/" +
                                         std::to_string(server) + "/children"));
    for (pid_t child; children >> child;)
        m_stopped.push_back(child);
    for (pid_t pid : m_stopped)
        kill(pid, SIGSTOP);
}

// Continues the same pids in the same order they were stopped.
StoppedServer::~StoppedServer() {
    for (pid_t pid : m_stopped)
        kill(pid, SIGCONT);
}

namespace {

// Starts argv with its output in outputFile; the pid once the process
// listens on port and has not exited, -1 otherwise (it is then stopped and
// reaped). A port taken by another test meanwhile shows as an exit.
pid_t StartListening(const std::vector<std::string>& argv, const std::string& outputFile, int port,
                     int timeoutMs) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Output and errors are appended to outputFile, so every attempt's output stays in the one
        // file.
        int devnull = open("/dev/null", O_RDONLY);
        int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(devnull, 0);
        dup2(out, 1);
        dup2(out, 2);
        ExecProgram(argv);
    }
    if (pid < 0)
        return -1;
    const bool listening = WaitForPort(port, timeoutMs);
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (listening && ended == 0)
        return pid;
    // Still running but not listening within the timeout: it is terminated and reaped here, while
    // a child that had exited was already reaped by the WNOHANG wait.
    if (ended == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    return -1;
}

} // namespace

SquidProxy::SquidProxy() {
    static int started = 0;
    // Squid takes letters and digits only.
    m_service = "kxsquid" + std::to_string(getpid()) + "x" + std::to_string(++started);
    m_folder = (std::filesystem::temp_directory_path() / ("kxtest-" + m_service)).string();
    try {
        Start();
    } catch (...) {
        // A constructor that throws runs no destructor, so the folder and shared memory are
        // removed here before rethrowing.
        CleanUp();
        throw;
    }
}

void SquidProxy::Start() {
    // Each start begins from an empty folder, removing anything a previous squid of this name
    // left.
    std::filesystem::remove_all(m_folder);
    std::filesystem::create_directories(m_folder + "/cache");
    std::string user;
    if (geteuid() == 0) {
        // "Squid is not safe to run as root": it switches to this user, who
        // must own everything squid writes.
        user = "proxy";
        const passwd* pw = getpwnam(user.c_str());
        if (!pw)
            throw std::runtime_error("squid: no user 'proxy' to run as");
        for (const std::string& f : {m_folder, m_folder + "/cache"})
            if (chown(f.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("squid: cannot hand " + f + " to its user");
    }
    const std::string conf = m_folder + "/squid.conf";
    // The loop ends as soon as a start succeeds and m_pid holds its pid.
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
        m_port = FreePort();
        std::string text = "http_port 127.0.0.1:" + std::to_string(m_port) + "\n";
        if (!user.empty())
            text += "cache_effective_user " + user + "\n";
        text += "pid_filename " + m_folder + "/squid.pid\ncache_dir ufs " + m_folder +
                "/cache 64 4 16\ncache_mem 16 MB\naccess_log stdio:" + m_folder +
                "/access.log\ncache_log " + m_folder + "/cache.log\ncache_store_log none\n" +
                "coredump_dir " + m_folder + "\nvisible_hostname kxtest\nicp_port 0\n" +
                "htcp_port 0\npinger_enable off\nnetdb_filename none\n" +
                "shutdown_lifetime 0 seconds\n"
                // Nothing but the test's own servers.
                "acl loopback_only dst 127.0.0.1\nhttp_access allow localhost loopback_only\n"
                "http_access deny all\n"
                // Debian's default freshness rules: an object without expiry
                // stays fresh for a fifth of its age, up to three days.
                "refresh_pattern ^ftp: 1440 20% 10080\n"
                "refresh_pattern ^gopher: 1440 0% 1440\n"
                "refresh_pattern -i (/cgi-bin/|\\?) 0 0% 0\n"
                "refresh_pattern . 0 20% 4320\n";
        WriteFile(conf, text);
        // Only the port changes between attempts, so the cache tree is made once.
        if (attempt == 0) {
            // Makes the cache folder's tree, and leaves its shared memory.
            const RunResult made =
                Run({"/usr/sbin/squid", "-z", "-N", "-n", m_service, "-f", conf}, {}, 60);
            // Removed before the exit code is checked, so the segments go whether or not -z
            // succeeded.
            RemoveSharedMemory();
            if (made.exitCode != 0)
                throw std::runtime_error("squid -z: " + made.err);
        }
        m_pid = StartListening({"/usr/sbin/squid", "-N", "-n", m_service, "-f", conf},
                               m_folder + "/squid.out", m_port, 30000);
        // A squid that failed to start may leave its segments as well, and the next attempt uses
        // the same service name.
        if (m_pid < 0)
            RemoveSharedMemory();
    }
    if (m_pid < 0)
        throw std::runtime_error("squid did not start: " + ReadFile(m_folder + "/cache.log"));
}

SquidProxy::~SquidProxy() {
    // Squid is stopped before its folder and segments are removed.
    Stop();
    CleanUp();
}

void SquidProxy::CleanUp() const {
    // A squid that was killed leaves its segments; a clean exit removes them.
    RemoveSharedMemory();
    // The error_code overloads keep CleanUp from throwing, as it runs in the destructor and in a
    // catch block.
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
}

std::string SquidProxy::AccessLog() const {
    // Empty when squid never wrote an access log.
    return Exists(m_folder + "/access.log") ? ReadFile(m_folder + "/access.log") : "";
}

void SquidProxy::RemoveSharedMemory() const {
    std::error_code ec;
    // Each segment is a file named "<service>-<segment>.shm"; a missing one is ignored through ec.
    for (const char* segment : {"cf__metadata", "cf__queues", "cf__readers"})
        std::filesystem::remove("/dev/shm/" + m_service + "-" + segment + ".shm", ec);
}

VarnishCache::VarnishCache(int originPort, const std::string& scratch) {
    std::filesystem::create_directories(scratch);
    const std::string vcl = scratch + "/edge.vcl";
    // The backend is the origin on loopback at originPort; requests always go to the cache lookup,
    // and every response except the release manifest is kept for a week.
    WriteFile(vcl, "vcl 4.1;\n"
                   "backend origin { .host = \"127.0.0.1\"; .port = \"" +
                       std::to_string(originPort) +
                       "\"; }\n"
                       "sub vcl_recv {\n"
                       "    # What the player asks about freshness counts for nothing here.\n"
                       "    unset req.http.Cache-Control;\n"
                       "    unset req.http.Pragma;\n"
                       "    return (hash);\n"
                       "}\n"
                       "sub vcl_backend_response {\n"
                       "    # The one object the publisher keeps fresh at the edge.\n"
                       "    if (bereq.url ~ \"^/release_manifest\\.txt\") {\n"
                       "        set beresp.ttl = 0s;\n"
                       "        set beresp.uncacheable = true;\n"
                       "        return (deliver);\n"
                       "    }\n"
                       "    # Everything else for a week, whatever the origin said.\n"
                       "    set beresp.ttl = 7d;\n"
                       "    return (deliver);\n"
                       "}\n");
    // As for squid, the loop stops once one start listens, with a new free port each time.
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
        m_port = FreePort();
        // -j none: no privilege separation, so it runs as the test's user
        // (root included); -F keeps the manager in the foreground, so its
        // pid stops it and its child.
        m_pid = StartListening({"/usr/sbin/varnishd", "-F", "-j", "none", "-n", scratch + "/work",
                                "-T", "none", "-a", "127.0.0.1:" + std::to_string(m_port), "-f",
                                vcl, "-s", "malloc,64m"},
                               scratch + "/varnishd.out", m_port, 60000);
    }
    // The output file holds the output of every attempt, since each start appends to it.
    if (m_pid < 0)
        throw std::runtime_error("varnishd did not start: " + ReadFile(scratch + "/varnishd.out"));
}

} // namespace kxtest
