// kestrane-tool serve SERVER [--port P]: nginx on 127.0.0.1 serving a patch
// folder, until Ctrl-C. A convenience for publishers who try their patches;
// production hosting is any static server that honours byte ranges.
#include "Commands.h"
#include "OptionValues.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Process.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace {

// How long nginx may take to listen on a loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(30);

// nginx's scratch folder, removed with what nginx left in it.
class CScratch {
public:
    explicit CScratch(std::string path) : m_path(std::move(path)) {}
    ~CScratch() {
        for (const char* name : {"/nginx.conf", "/nginx.pid", "/error.log"})
            nym::DeleteFile(m_path + name);
        for (const char* name : {"/body", "/proxy", "/fastcgi", "/uwsgi", "/scgi", ""})
            rmdir((m_path + name).c_str());
    }
    CScratch(const CScratch&) = delete;
    CScratch& operator=(const CScratch&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A path as one quoted nginx string; none for a path nginx cannot take: "$"
// starts a variable in every string, and control bytes end lines.
std::optional<std::string> Quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '$' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Configuration(const std::string& scratch, const std::string& root, int port) {
    const auto inScratch = [&](const char* name) { return *Quoted(scratch + name); };
    std::string conf = (geteuid() == 0 ? "user root;\n" : "");
    conf += "daemon off;\nworker_processes 1;\npid " + inScratch("/nginx.pid") + ";\nerror_log " +
            inScratch("/error.log") +
            ";\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  sendfile on;\n"
            "  default_type application/octet-stream;\n  client_body_temp_path " +
            inScratch("/body") + ";\n  proxy_temp_path " + inScratch("/proxy") +
            ";\n  fastcgi_temp_path " + inScratch("/fastcgi") + ";\n  uwsgi_temp_path " +
            inScratch("/uwsgi") + ";\n  scgi_temp_path " + inScratch("/scgi") +
            ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root +
            ";\n  }\n}\n";
    return conf;
}

// nginx's own words for why it does not serve: its error log (what it says
// at start-up reaches standard error by itself).
void PrintNginxLog(const std::string& scratch) {
    if (nym::FileExists(scratch + "/error.log"))
        std::fprintf(stderr, "%s", nym::ReadWholeText(scratch + "/error.log").c_str());
}

} // namespace

int ServeCommand(const Args& given) {
    Args args = given;
    std::string portText;
    const bool portGiven = TakeOption(args, "--port", &portText);
    if (args.size() != 1)
        return kUsage;
    char real[PATH_MAX];
    if (!realpath(args[0].c_str(), real) || !nym::IsDirectory(real)) {
        std::fprintf(stderr, "%s: no such folder\n", args[0].c_str());
        return kExitFile;
    }
    const std::optional<std::string> root = Quoted(real);
    if (!root) {
        std::fprintf(stderr, "%s: nginx cannot serve a path holding \"$\" or control bytes\n",
                     real);
        return kExitFailed;
    }
    std::optional<int> port = portGiven ? ReadPortOption(portText) : nym::FreeLoopbackPort();
    if (!port || *port <= 0) {
        if (!portGiven)
            std::fprintf(stderr, "no port to listen on\n");
        return kExitFailed;
    }
    char scratchTemplate[] = "/tmp/kestrane-serve-XXXXXX";
    const char* scratchPath = mkdtemp(scratchTemplate);
    if (!scratchPath) {
        std::perror("mkdtemp");
        return kExitFile;
    }
    const CScratch scratch(scratchPath);
    nym::WriteFileAtomic(scratch.Path() + "/nginx.conf",
                         Configuration(scratch.Path(), *root, *port));
    // -e: what nginx says before it has read its configuration goes to the
    // scratch folder's log too, never to a system log it may not write.
    const int pid = nym::SpawnChild({"/usr/sbin/nginx", "-e", scratch.Path() + "/error.log", "-c",
                                     scratch.Path() + "/nginx.conf", "-p", scratch.Path()});
    if (pid < 0) {
        std::fprintf(stderr, "nginx cannot be started (is it installed?)\n");
        return kExitFailed;
    }
    // The address is printed only once nginx listens on it: nginx writes its
    // pid file after it has opened its sockets (the port alone may be
    // answered by another program, which nginx then fails to share).
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    for (int exitCode = 0;
         !nym::FileExists(scratch.Path() + "/nginx.pid") || !nym::LoopbackPortAnswers(*port);) {
        if (nym::ChildEnded(pid, &exitCode)) {
            std::fprintf(stderr, "nginx ended (status %d) without serving: its reason is above\n",
                         exitCode);
            return kExitFailed;
        }
        if (std::chrono::steady_clock::now() > limit) {
            nym::StopChild(pid);
            std::fprintf(stderr, "nginx did not listen on 127.0.0.1:%d within %lld seconds\n",
                         *port, static_cast<long long>(kStartLimit.count()));
            PrintNginxLog(scratch.Path());
            return kExitFailed;
        }
        nym::Sleep(20);
    }
    std::printf("Serving %s\nRevisions URL for updater.config.xml: http://127.0.0.1:%d/\n"
                "Press Ctrl-C to stop.\n",
                real, *port);
    std::fflush(stdout);
    nym::WaitForInterrupt();
    nym::StopChild(pid);
    return kExitOk;
}
