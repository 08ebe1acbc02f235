/*
 * Gives a written file default permissions and decides only whether it is executable.
 */
#include "updater/apply/Modes.h"

#include "platform/File.h"
#include "zip/ZipFileHeader.h"

void GiveLauncherMode(const std::string& file, const CZipFileHeader& entry,
                      const std::string& replaced) {
    const int mode = entry.UnixMode();
    // Any execute bit counts, unless the type bits mark a symbolic link.
    const bool executable = mode >= 0 ? (mode & 0111) != 0 && (mode & 0170000) != 0120000
                                      : nym::IsExecutableFile(replaced);
    nym::SetDefaultPermissions(file, executable);
}
