// Opens arbitrary bytes as a zip archive and reads every entry, as the
// update engine reads patches and pack archives.
#include "zip/ZipArchive.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

std::string ScratchPath() {
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/kx-fuzz-zip-" + std::to_string(getpid()) + ".zip";
}

void ReadEverything(CZipArchive& zip) {
    char buffer[4096];
    for (int i = 0; i < zip.GetCount(); ++i) {
        CZipFileHeader header;
        zip.GetEntryInfo(header, static_cast<uint16_t>(i));
        zip.IsDirectoryEntry(static_cast<uint16_t>(i));
        if (!zip.OpenEntry(static_cast<uint16_t>(i)))
            continue;
        while (zip.ReadEntry(buffer, sizeof buffer) == sizeof buffer) {
        }
        zip.CloseEntry(nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = ScratchPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (bool pack : {false, true}) {
        CZipArchive zip;
        try {
            if (pack)
                zip.KeepRawNames();
            zip.Open(path, CZipArchive::zipOpenReadOnly, 0);
            if (pack) {
                zip.SetPassword("fuzz");
                zip.DecryptNames();
            }
            zip.FindEntry("a\\b.txt", false);
            ReadEverything(zip);
            zip.Close();
        } catch (const CZipException&) {
        } catch (const nym::CFileException&) {
        }
    }
    return 0;
}
