// What mkpatch takes from the NEW tree, and what it leaves out and why.
#pragma once

#include <string>
#include <vector>

struct SkippedEntry {
    std::string name; // relative, "/" separators
    std::string why;
};

struct TreeListing {
    // Relative names of the files that travel, sorted: regular files, and
    // links to files (their contents under the link's own name).
    std::vector<std::string> files;
    // Entries that are no file to ship: folder links, FIFOs, sockets,
    // devices, dangling links.
    std::vector<SkippedEntry> skipped;
    // Links to files outside the tree, with their targets: shipping them
    // would publish whatever they point at (/etc/passwd), so they are
    // refused unless followLinks was given (then they are in files).
    std::vector<SkippedEntry> linksOutside;
};

TreeListing ListTree(const std::string& root, bool followLinks);
