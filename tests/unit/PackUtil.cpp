/*
 * Lists a pack archive's live entries with their contents, read through CPakZip, so tests can
 * compare whole archives.
 */
#include "PackUtil.h"

#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "source/nymPakZip.h"

namespace kxtest {

std::map<std::string, std::string> PackLive(const std::string& path) {
    CZipArchive zip;
    nymfile::OpenPackArchive(zip, path, true);
    nymfile::CPakZip pak;
    pak.Open(path, false, false);
    std::map<std::string, std::string> out;
    for (uint16_t i : nymfile::LiveEntries(zip)) {
        const std::string name = nymfile::NormaliseName(nymfile::EntryName(zip, i));
        auto file = pak.GetFile(name, false);
        // An entry that is live but refused by the reader shows as "<unreadable>" instead of being
        // left out.
        out[name] = file ? std::string(file->GetData(), file->GetSize()) : "<unreadable>";
    }
    return out;
}

std::string PackLiveText(const std::string& path) {
    // Any exception from opening or reading becomes the fixed marker text.
    try {
        std::string text;
        for (const auto& [name, data] : PackLive(path))
            text += name + "=" + data + ";";
        return text;
    } catch (...) {
        return "<not a pack archive>";
    }
}

} // namespace kxtest
