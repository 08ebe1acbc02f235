// Path helpers of the zip layer. Both "/" and "\" separate components, so the
// helpers work on archive names (Windows form) and file system paths alike.
#pragma once

#include <string>

namespace ZipPath {

// File name without folder and extension.
std::string GetTitle(const std::string& path);
// Extension with its dot; empty when there is none.
std::string GetExtension(const std::string& path);
// File name with extension.
std::string GetFileName(const std::string& path);
// Folder part, ending with its separator; empty when there is none.
std::string GetDriveAndFolder(const std::string& path);
// Folder and file name with leading separators removed.
std::string GetNameWithoutDrive(const std::string& path);
// 1 for a file, -1 for a folder, 0 when nothing of that name exists.
int PathExists(const std::string& path);
// Creates the folder and its missing parents; true when it exists afterwards.
bool ForceDirectory(const std::string& path);
// A name that stays inside the folder it is extracted into: not empty, not
// absolute, no drive letter, no ".." component, and no NUL or other control
// byte (the file system would cut the name at a NUL, and "..", NUL, "/"
// would then name the folder above).
bool IsSafeRelativeName(const std::string& name);
// An archive name that stands for a folder: it ends with a separator.
bool IsFolderName(const std::string& name);
// A name made only of "." components ("./", "."): the folder itself.
bool IsCurrentFolder(const std::string& name);
// Turns "\" into "/" for the file system.
std::string ToSystemSeparators(std::string name);

} // namespace ZipPath
