// Servers the tests start on 127.0.0.1 and stop by their process id: nginx
// serving a folder, and our fault-injecting server.
#pragma once

#include <string>
#include <sys/types.h>

namespace kxtest {

// A port nothing listens on right now.
int FreePort();
// Waits until something accepts connections on the port (false after the limit).
bool WaitForPort(int port, int timeoutMs);

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    void Stop();
    int Port() const { return m_port; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

protected:
    pid_t m_pid = -1;
    int m_port = 0;
};

// nginx serving root; its scratch files live in a folder of their own.
class NginxServer : public ServerProcess {
public:
    // serverDirectives go into the server block ("max_ranges 0;" turns byte ranges off).
    NginxServer(const std::string& root, const std::string& scratch,
                const std::string& serverDirectives = "");
};

// tests/servers/faultserver.py over folder, logging requests to log.
class FaultServer : public ServerProcess {
public:
    FaultServer(const std::string& folder, const std::string& log, double stallSeconds = 4);
};

} // namespace kxtest
