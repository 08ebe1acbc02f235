// The files of a tree the tool packs or compares.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// Relative names ("/" separators) of every file below a folder, sorted. A
// symbolic link counts under its own name with its target's contents: the
// name is taken from the path as walked, never from where the link points
// (that would be a name outside the tree, or the name of another file).
inline std::vector<std::string> FilesBelow(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    const fs::path base(root);
    for (auto& e : fs::recursive_directory_iterator(base))
        if (e.is_regular_file())
            out.push_back(e.path().lexically_relative(base).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}
