// kestrane-tool serve SERVER [--port P]: nginx on 127.0.0.1 serving a patch
// folder, until Ctrl-C. A convenience for publishers who try their patches;
// production hosting is any static server that honours byte ranges.
#include "Commands.h"
#include "platform/File.h"
#include "platform/Process.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int ServeCommand(const Args& given) {
    Args args = given;
    std::string portText;
    TakeOption(args, "--port", &portText);
    if (args.size() != 1)
        return kUsage;
    char real[PATH_MAX];
    if (!realpath(args[0].c_str(), real) || !nym::IsDirectory(real)) {
        std::fprintf(stderr, "%s: no such folder\n", args[0].c_str());
        return kExitFailed;
    }
    const int port = portText.empty() ? nym::FreeLoopbackPort() : std::atoi(portText.c_str());
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "no port to listen on\n");
        return kExitFailed;
    }
    char scratchTemplate[] = "/tmp/kestrane-serve-XXXXXX";
    const char* scratchPath = mkdtemp(scratchTemplate);
    if (!scratchPath) {
        std::perror("mkdtemp");
        return kExitFailed;
    }
    const std::string scratch = scratchPath;
    std::string conf = (geteuid() == 0 ? "user root;\n" : "");
    conf += "daemon off;\nworker_processes 1;\npid " + scratch + "/nginx.pid;\nerror_log " +
            scratch +
            "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  "
            "sendfile on;\n"
            "  default_type application/octet-stream;\n  client_body_temp_path " +
            scratch + "/body;\n  proxy_temp_path " + scratch + "/proxy;\n  fastcgi_temp_path " +
            scratch + "/fastcgi;\n  uwsgi_temp_path " + scratch + "/uwsgi;\n  scgi_temp_path " +
            scratch + "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
            ";\n    root " + std::string(real) + ";\n  }\n}\n";
    nym::WriteFileAtomic(scratch + "/nginx.conf", conf);
    const int pid =
        nym::SpawnChild({"/usr/sbin/nginx", "-c", scratch + "/nginx.conf", "-p", scratch});
    if (pid < 0) {
        std::fprintf(stderr, "nginx cannot be started (is it installed?)\n");
        return kExitFailed;
    }
    std::printf("Serving %s\nRevisions URL for updater.config.xml: http://127.0.0.1:%d/\n"
                "Press Ctrl-C to stop.\n",
                real, port);
    std::fflush(stdout);
    nym::WaitForInterrupt();
    nym::StopChild(pid);
    std::string cleanup = scratch;
    for (const char* name : {"/nginx.conf", "/nginx.pid", "/error.log"})
        nym::DeleteFile(cleanup + name);
    for (const char* name : {"/body", "/proxy", "/fastcgi", "/uwsgi", "/scgi", ""})
        rmdir((cleanup + name).c_str());
    return kExitOk;
}
