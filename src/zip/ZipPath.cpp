/*
 * Splits and tests paths in which either separator may appear, and wraps the platform's file
 * checks for probing and creating folders. The splitting helpers work from the last separator that
 * LastSeparator finds, so a title or extension never reaches into the folder part.
 */
#include "ZipPath.h"

#include "platform/File.h"
#include "platform/Text.h"

namespace ZipPath {

namespace {
bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

size_t LastSeparator(const std::string& path) {
    return path.find_last_of("/\\");
}
} // namespace

std::string GetFileName(const std::string& path) {
    size_t slash = LastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the last dot counts, so "x.tar.gz" gives "x.tar".
std::string GetTitle(const std::string& path) {
    std::string name = GetFileName(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Looks only within the file name, so "a.b/c" has no extension, and a name ending in a dot gives
// ".".
std::string GetExtension(const std::string& path) {
    std::string name = GetFileName(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string GetDriveAndFolder(const std::string& path) {
    size_t slash = LastSeparator(path);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Only a colon in the second character counts as a drive: "C:\a\b" gives "a\b" and "/a" gives "a".
std::string GetNameWithoutDrive(const std::string& path) {
    size_t start = 0;
    if (path.size() >= 2 && path[1] == ':')
        start = 2;
    while (start < path.size() && IsSeparator(path[start]))
        ++start;
    return path.substr(start);
}

int PathExists(const std::string& path) {
    // A folder is reported as -1 before the file check is asked.
    if (nym::IsDirectory(path))
        return -1;
    return nym::FileExists(path) ? 1 : 0;
}

bool ForceDirectory(const std::string& path) {
    std::string folder = path;
    // Trailing separators are dropped but a lone "/" is kept, so the recursion ends at the root.
    while (folder.size() > 1 && IsSeparator(folder.back()))
        folder.pop_back();
    if (folder.empty() || folder == "/" || PathExists(folder) == -1)
        return true;
    // Parents are made first. "a/b/" trims to "a/b" and recurses on "a/", which trims to "a"; its
    // empty parent ends the chain, so "a" is made and then "a/b".
    std::string parent = GetDriveAndFolder(folder);
    if (!parent.empty() && !ForceDirectory(parent))
        return false;
    return nym::CreateDirectory(ToSystemSeparators(folder));
}

bool IsSafeRelativeName(const std::string& name) {
    if (name.empty() || IsSeparator(name[0]) || (name.size() >= 2 && name[1] == ':'))
        return false;
    if (nym::HasControls(name))
        return false;
    size_t start = 0;
    // The loop runs until start passes the size, so a trailing separator yields one more, empty
    // component. Only a whole ".." component fails: "a..b" and "..." pass, while "x/../y" fails.
    while (start <= name.size()) {
        size_t stop = name.find_first_of("/\\", start);
        if (stop == std::string::npos)
            stop = name.size();
        if (name.compare(start, stop - start, "..") == 0 && stop - start == 2)
            return false;
        start = stop + 1;
    }
    return true;
}

bool IsFolderName(const std::string& name) {
    return !name.empty() && IsSeparator(name.back());
}

bool IsCurrentFolder(const std::string& name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (c != '.' && !IsSeparator(c))
            return false;
    // Dots and separators alone are not enough: "..", "../" and "..." contain ".." and are not the
    // current folder.
    return name.find("..") == std::string::npos;
}

std::string ToSystemSeparators(std::string name) {
    for (char& c : name)
        if (c == '\\')
            c = '/';
    return name;
}

} // namespace ZipPath
