// Applies arbitrary bytes as a patch archive to a small scratch installation
// (two installed pack archives and a plain file), as the update run applies
// a downloaded patch, and checks after every input that nothing was written
// outside the installation and that every installed pack archive still opens
// (a merge completes or leaves its archive as it was).
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "updater/apply/Applier.h"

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
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kx-fuzz-apply-" +
        std::to_string(getpid());
    return path;
}

void MakePack(const std::string& path, const char* first, const char* second) {
    CZipArchive zip;
    nymfile::CreatePackArchive(zip, path);
    for (const char* name : {first, second}) {
        CZipFileHeader header = nymfile::NewPackEntryHeader(name, 1700000000);
        zip.BeginNewEntry(header, -1, nullptr);
        zip.WriteNewEntry(name, static_cast<uint32_t>(std::char_traits<char>::length(name)));
        zip.EndNewEntry();
    }
    zip.Close();
}

void Reset(const std::string& install) {
    fs::remove_all(Scratch());
    fs::create_directories(install + "kx");
    fs::create_directories(install + "release");
    MakePack(install + "kx/a.qar", "kx\\a.txt", "kx\\b.txt");
    MakePack(install + "kx/xml.qar", "kx\\xml\\a.xml", "kx\\xml\\b.xml");
    FILE* f = std::fopen((install + "release/readme.txt").c_str(), "wb");
    std::fputs("installed", f);
    std::fclose(f);
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "apply fuzz: %s\n", what.c_str());
    std::abort();
}

void Check(const std::string& install) {
    for (const auto& e : fs::directory_iterator(Scratch()))
        if (e.path().filename() != "install")
            Fail("written outside the installation: " + e.path().string());
    for (const auto& e : fs::recursive_directory_iterator(install)) {
        if (e.is_symlink())
            Fail("link made: " + e.path().string());
        const std::string path = e.path().string();
        if (path == install + "kx/a.qar" || path == install + "kx/xml.qar") {
            CZipArchive zip;
            try {
                nymfile::OpenPackArchive(zip, path, true);
                zip.Close();
            } catch (...) {
                Fail("pack archive no longer opens: " + path);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string install = Scratch() + "/install/";
    Reset(install);
    const std::string patch = install + "1234.zip";
    FILE* f = std::fopen(patch.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    IApplyProgress quiet;
    CApplier applier(quiet, install);
    UpdateResult result;
    applier.ApplyPatchArchive(patch, "1234.zip ", result);
    Check(install);
    return 0;
}
