// Opens arbitrary bytes as a pack archive with the library's own reader and
// reads every entry, mapped and from disk.
#include "source/nymPakZip.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kx-fuzz-pak-" +
        std::to_string(getpid()) + ".qar";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (bool mapped : {true, false}) {
        nymfile::CPakZip pak;
        if (!pak.Open(path, mapped, !mapped))
            continue;
        nymfile::FileIndex index;
        pak.RegisterFiles(index, true);
        for (const auto& [virtualPath, archive] : index) {
            const std::string name = virtualPath.substr(virtualPath.find('\\') + 1);
            if (auto file = pak.GetFile(name, true))
                (void)file->GetData()[file->GetSize()];
        }
    }
    return 0;
}
