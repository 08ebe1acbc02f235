// kestrane-tool zip list | test | extract
#include "Commands.h"
#include "GuardedImpl.h"
#include "platform/Text.h"
#include "zip/ZipArchive.h"
#include "zip/ZipPath.h"

#include <cstdio>

namespace {

// Directories always print with a trailing "/", and control bytes are escaped so a name cannot
// drive the terminal.
std::string DisplayName(const CZipFileHeader& header) {
    std::string name = ZipPath::ToSystemSeparators(header.GetName());
    if (header.IsDirectory() && (name.empty() || name.back() != '/'))
        name += '/';
    return nym::EscapeControls(name);
}

void OpenForReading(CZipArchive& zip, const std::string& path, const std::string& password,
                    int mode) {
    zip.Open(path, mode, 0);
    // An empty password means none is set, so encrypted entries then fail to open.
    if (!password.empty())
        zip.SetPassword(password.c_str());
}

int List(const std::string& path) {
    CZipArchive zip;
    zip.Open(path, CZipArchive::zipOpenReadOnly, 0);
    CZipFileHeader header;
    for (int i = 0; i < zip.GetCount(); ++i) {
        zip.GetEntryInfo(header, static_cast<uint16_t>(i));
        // Each line shows the CRC-32 as 8 hex digits, the uncompressed size, and the display name.
        std::printf("%08x %u %s\n", header.m_crc32, header.m_uncomprSize,
                    DisplayName(header).c_str());
    }
    zip.Close();
    return kExitOk;
}

int Test(const std::string& path, const std::string& password) {
    int bad = 0;
    int count = 0;
    std::vector<char> buffer(65536);
    // The outer loop resumes after a failed entry on a freshly opened archive. Example: with 5
    // entries, entry 2 throws, the inner loop breaks, the outer ++i gives 3, and testing goes on
    // from entry 3.
    for (int i = 0;; ++i) {
        // After a failed entry the archive is not reused: it is opened again.
        CZipArchive zip;
        OpenForReading(zip, path, password, CZipArchive::zipOpenReadOnly);
        count = zip.GetCount();
        CZipFileHeader header;
        for (; i < count; ++i) {
            zip.GetEntryInfo(header, static_cast<uint16_t>(i));
            try {
                if (!zip.OpenEntry(static_cast<uint16_t>(i))) {
                    std::printf("%s: encrypted, no password given\n", DisplayName(header).c_str());
                    ++bad;
                    continue;
                }
                // A full buffer may mean more data follows; the first short read ends the entry.
                while (zip.ReadEntry(buffer.data(), static_cast<uint32_t>(buffer.size())) ==
                       buffer.size()) {
                }
                // Any result but 1 is reported as a short entry and counts as bad.
                if (zip.CloseEntry(nullptr) != 1) {
                    std::printf("%s: shorter than its size\n", DisplayName(header).c_str());
                    ++bad;
                    break;
                }
            } catch (const CZipException& e) {
                std::printf("%s: zip error %d: %s\n", DisplayName(header).c_str(), e.m_cause,
                            e.Reason());
                ++bad;
                break;
            }
        }
        // Only reaching count ends the test; a break leaves i below count and reopens the archive.
        if (i >= count)
            break;
    }
    return bad ? kExitZip : kExitOk;
}

int Extract(const std::string& path, const std::string& folder, const std::string& password) {
    CZipArchive zip;
    OpenForReading(zip, path, password, CZipArchive::zipOpenReadOnly);
    CZipFileHeader header;
    // The launcher's rule: one bad name and nothing is written.
    if (const int bad = zip.FirstUnsafeName(); bad >= 0) {
        zip.GetEntryInfo(header, static_cast<uint16_t>(bad));
        std::fprintf(stderr, "%s: refused: the name leaves the folder or holds a control byte\n",
                     DisplayName(header).c_str());
        throw CZipException(CZipException::badZipFile, path);
    }
    for (int i = 0; i < zip.GetCount(); ++i) {
        // Extraction stops at the first failed entry; entries already extracted stay in the
        // folder.
        if (!zip.ExtractEntry(nullptr, 0, 0, static_cast<uint16_t>(i), folder, true, nullptr,
                              65535)) {
            zip.GetEntryInfo(header, static_cast<uint16_t>(i));
            std::fprintf(stderr, "%s: not extracted%s\n", DisplayName(header).c_str(),
                         header.IsEncrypted() && password.empty() ? " (needs a password)" : "");
            return kExitZip;
        }
    }
    zip.Close();
    return kExitOk;
}

} // namespace

int ZipCommand(const Args& given) {
    Args args = given;
    std::string password;
    // --password is removed wherever it stands, before the positional arguments are counted.
    TakeOption(args, "--password", &password);
    if (args.size() == 2 && args[0] == "list")
        return Guarded([&] { return List(args[1]); });
    if (args.size() == 2 && args[0] == "test")
        return Guarded([&] { return Test(args[1], password); });
    if (args.size() == 3 && args[0] == "extract")
        return Guarded([&] { return Extract(args[1], args[2], password); });
    return kUsage;
}
