#include "Servers.h"
#include <sstream>

#include "TestUtil.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kxtest {

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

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
                         const std::string& key)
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
        text +=
            "daemon off;\nworker_processes 1;\npid " + scratch + "/nginx.pid;\nerror_log " +
            scratch + "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " +
            scratch + "/access.log;\n  log_format timed '$msec $request_time $status " +
            "$body_bytes_sent \"$request\"';\n  client_body_temp_path " + scratch +
            "/body;\n  proxy_temp_path " + scratch + "/proxy;\n  fastcgi_temp_path " + scratch +
            "/fastcgi;\n  uwsgi_temp_path " + scratch + "/uwsgi;\n  scgi_temp_path " + scratch +
            "/scgi;\n  default_type application/octet-stream;\n  server {\n    listen 127.0.0.1:" +
            std::to_string(m_port) + (m_tls ? " ssl" : "") + ";\n    root " + root + ";\n    " +
            directives + "\n" +
            (m_tls ? "    ssl_certificate " + certificate + ";\n    ssl_certificate_key " + key +
                         ";\n"
                   : "") +
            "  }\n}\n";
        WriteFile(conf, text);
        m_pid = fork();
        if (m_pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", scratch.c_str(), nullptr);
            _exit(127);
        }
        const bool listening = WaitForPort(m_port, 5000);
        int status = 0;
        const pid_t ended = waitpid(m_pid, &status, WNOHANG);
        if (listening && ended == 0)
            return; // ours is the process that listens
        if (ended == m_pid)
            m_pid = -1; // reaped already
        Stop();
    }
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
    while (poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(out[0]);
    const int port = std::atoi(line.c_str());
    return port > 0 && WaitForPort(port, 5000) ? port : 0;
}

} // namespace

FaultServer::FaultServer(const std::string& folder, const std::string& log, double stallSeconds) {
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

StoppedServer::~StoppedServer() {
    for (pid_t pid : m_stopped)
        kill(pid, SIGCONT);
}

} // namespace kxtest
