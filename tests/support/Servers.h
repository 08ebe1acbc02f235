// Servers the tests start on 127.0.0.1 and stop by their process id: nginx
// serving a folder, and our fault-injecting server.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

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
    pid_t Pid() const { return m_pid; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

protected:
    pid_t m_pid = -1;
    int m_port = 0;
};

// nginx serving root; its scratch files live in a folder of their own.
// directives go into its server block (a rate limit, types). With a
// certificate and its key (PEM files) it speaks HTTPS only.
class NginxServer : public ServerProcess {
public:
    // directives: "max_ranges 0;" turns byte ranges off; "access_log FILE
    // timed;" logs each request as "END SECONDS STATUS BODY_BYTES \"REQUEST\""
    // (END in seconds since 1970, SECONDS the time nginx spent on it).
    // httpDirectives go into the http block, before the server (a map).
    NginxServer(const std::string& root, const std::string& scratch,
                const std::string& directives = "", const std::string& certificate = "",
                const std::string& key = "", const std::string& httpDirectives = "");
    std::string Url() const {
        return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) +
               "/";
    }

private:
    bool m_tls = false;
};

// A server process and its children stopped with SIGSTOP (a server that
// stops answering mid-transfer), continued when this ends.
class StoppedServer {
public:
    explicit StoppedServer(pid_t server);
    ~StoppedServer();
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

private:
    std::vector<pid_t> m_stopped;
};

// A self-signed certificate for 127.0.0.1 and its key, made with the openssl
// command in folder: folder/cert.pem and folder/key.pem.
void MakeCertificate(const std::string& folder);

// tests/servers/faultserver.py over folder, logging requests to log.
class FaultServer : public ServerProcess {
public:
    FaultServer(const std::string& folder, const std::string& log, double stallSeconds = 4);
};

// tests/servers/proxy.py: CONNECT tunnels and plain requests in absolute
// form, each connection's first request line logged to log.
class ProxyServer : public ServerProcess {
public:
    explicit ProxyServer(const std::string& log);
};

} // namespace kxtest

namespace kxtest {

// Debian's squid as the players' caching forward proxy on 127.0.0.1, with
// its own cache folder, logs and default freshness rules, reaching nothing
// but 127.0.0.1. Squid refuses to run as root: under root it drops to the
// "proxy" user, so its folder is its own (made here, removed at the end).
class SquidProxy : public ServerProcess {
public:
    SquidProxy();
    ~SquidProxy();
    // What squid answered and whence, one request a line.
    std::string AccessLog() const;

private:
    void Start();
    void CleanUp() const;
    void RemoveSharedMemory() const;
    std::string m_folder;
    std::string m_service; // names squid's shared memory segments
};

// varnishd as an edge cache in front of an origin on 127.0.0.1, behaving as
// CDN edges commonly do: the client's cache directives count for nothing and
// every object, the fixed-name lists included, is kept for a week whatever
// the origin says. Only the release manifest and its signatures are fetched
// fresh, as the publisher's guide asks of an edge.
class VarnishCache : public ServerProcess {
public:
    VarnishCache(int originPort, const std::string& scratch);
};

} // namespace kxtest
