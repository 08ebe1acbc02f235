/*
 * Walks a tree and sorts every entry by its own status, not its target's. Regular files go to
 * files, and FIFOs, sockets and devices go to skipped. A symbolic link is resolved and goes to
 * skipped when it dangles or points at a folder or special file. A link to a file outside the
 * canonical root goes to linksOutside unless followLinks is set; otherwise it lands in files. All
 * three lists are sorted by name before returning.
 */
#include "TreeListing.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Both paths must already be canonical. An empty result (no common root) or a leading ".." means
// outside. Example: root /a with /a/b/c gives "b/c", which is inside; /etc/passwd gives
// "../etc/passwd", which is outside.
bool Inside(const fs::path& target, const fs::path& root) {
    const fs::path rel = target.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

const char* KindOf(fs::file_type type) {
    switch (type) {
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::socket:
        return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
        return "a device";
    default:
        return "not a regular file";
    }
}

} // namespace

TreeListing ListTree(const std::string& root, bool followLinks) {
    TreeListing out;
    const fs::path base(root);
    // Targets are canonical, so the root must be too. Comparing against a relative or linked root
    // would put every target outside.
    const fs::path real = fs::canonical(base);
    // Folder links are not walked into: they are named as skipped below.
    for (auto& e : fs::recursive_directory_iterator(base)) {
        const std::string rel = e.path().lexically_relative(base).generic_string();
        // symlink_status classifies the entry itself, so a link is seen as a link and not as its
        // target.
        const fs::file_status own = e.symlink_status();
        if (fs::is_directory(own))
            continue;
        if (fs::is_regular_file(own)) {
            out.files.push_back(rel);
            continue;
        }
        if (!fs::is_symlink(own)) {
            out.skipped.push_back({rel, std::string("skipped: ") + KindOf(own.type())});
            continue;
        }
        std::error_code error;
        const fs::path target = fs::canonical(e.path(), error);
        const fs::file_status pointed = fs::status(e.path(), error);
        // error may come from either canonical or status; either failure is reported as a link to
        // nothing.
        if (error || !fs::exists(pointed)) {
            out.skipped.push_back({rel, "skipped: a link to nothing"});
        } else if (fs::is_directory(pointed)) {
            out.skipped.push_back({rel, "skipped: a link to a folder (" + target.string() + ")"});
        } else if (!fs::is_regular_file(pointed)) {
            out.skipped.push_back(
                {rel, std::string("skipped: a link to ") + KindOf(pointed.type())});
        } else if (!Inside(target, real) && !followLinks) {
            out.linksOutside.push_back({rel, target.string()});
        } else {
            out.files.push_back(rel);
        }
    }
    std::sort(out.files.begin(), out.files.end());
    const auto byName = [](const SkippedEntry& a, const SkippedEntry& b) {
        return a.name < b.name;
    };
    std::sort(out.skipped.begin(), out.skipped.end(), byName);
    std::sort(out.linksOutside.begin(), out.linksOutside.end(), byName);
    return out;
}
