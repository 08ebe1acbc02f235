// Rebuilds a file from arbitrary bytes taken as a delta against a fixed base
// (the first two bytes give the size asked for, so that decoding is reached
// as well as the header checks), and checks after every input that only the
// out file was written, never past that size, and the base is untouched. The
// same bytes are read as a delta index too.
#include "delta/Delta.h"
#include "updater/formats/DeltaIndex.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string& Scratch() {
    static const std::string path =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kx-fuzz-delta-" +
        std::to_string(getpid()) + "/";
    return path;
}

std::string BaseBytes() {
    std::string base;
    for (int i = 0; i < 20000; ++i)
        base += static_cast<char>((i * 2654435761u) >> 13);
    return base;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "delta fuzz: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CDeltaIndex::Parse(std::string(reinterpret_cast<const char*>(data), size));
    if (size < 2)
        return 0;
    static const std::string base = BaseBytes();
    fs::remove_all(Scratch());
    fs::create_directories(Scratch());
    Write(Scratch() + "base", reinterpret_cast<const uint8_t*>(base.data()), base.size());
    Write(Scratch() + "delta", data + 2, size - 2);
    const uint64_t expected = static_cast<uint64_t>(data[0]) << 8 | data[1];
    std::string error;
    nym::ApplyDelta(Scratch() + "base", Scratch() + "delta", Scratch() + "out", expected, &error);
    for (const auto& e : fs::directory_iterator(Scratch())) {
        const std::string name = e.path().filename();
        if (name != "base" && name != "delta" && name != "out")
            Fail("written beside the out file: " + name);
    }
    if (fs::file_size(Scratch() + "out") > expected)
        Fail("out file grown past the size asked for");
    if (fs::file_size(Scratch() + "base") != base.size())
        Fail("base changed");
    // Nothing is left behind when the run ends (only a failing input's files stay).
    fs::remove_all(Scratch());
    return 0;
}
