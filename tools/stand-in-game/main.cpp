// kestrane-game: the stand-in for the game client in the demo and the tests.
// Like the game, it holds the "kestrane" lock while it runs, so a launcher
// started meanwhile refuses to run beside it. It shows how the launcher
// started it and stays for KESTRANE_GAME_SECONDS seconds (default 0: the
// demo starts the launcher again right after).
#include "platform/NamedLock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    nym::CNamedLock running;
    if (running.Create("kestrane") != nym::CNamedLock::ok) {
        std::fprintf(stderr, "Kestrane game stand-in: the game runs already\n");
        return 1;
    }
    char buffer[4096];
    const char* folder = getcwd(buffer, sizeof buffer) ? buffer : "?";
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += std::string(i > 1 ? " " : "") + argv[i];
    std::printf("Kestrane game stand-in started in %s with: %s\n", folder, args.c_str());
    std::fflush(stdout);
    int seconds = 0;
    if (const char* text = std::getenv("KESTRANE_GAME_SECONDS"))
        seconds = std::atoi(text);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}
