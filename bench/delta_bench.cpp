// The delta benchmark's driver: rebuilds a file from a delta with ApplyDelta,
// as the launcher does, and reports the peak of the process's anonymous
// memory (RssAnon), sampled at every progress report and at the end. The
// mapped base, delta and out file are file-backed pages and do not count.
//   kx-bench-delta apply BASE DELTA OUT SIZE
#include "delta/Delta.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

uint64_t RssAnonKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::strtoull(line.c_str() + 8, nullptr, 10);
    return 0;
}

class CPeak : public nym::IProgress {
public:
    void Current(uint64_t, uint64_t) override { m_peak = std::max(m_peak, RssAnonKiB()); }
    uint64_t m_peak = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 || std::string(argv[1]) != "apply") {
        std::fprintf(stderr, "usage: kx-bench-delta apply BASE DELTA OUT SIZE\n");
        return 1;
    }
    CPeak peak;
    peak.Current(0, 0);
    std::string error;
    const bool done = nym::ApplyDelta(argv[2], argv[3], argv[4],
                                      std::strtoull(argv[5], nullptr, 10), &error, &peak);
    peak.Current(0, 0);
    if (!done) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("peak anonymous memory: %llu KiB\n", static_cast<unsigned long long>(peak.m_peak));
    return 0;
}
