// Splitting a finished single-file zip archive into volumes N.z01, N.z02,
// ..., N.zip in the split format Info-ZIP's zip -s writes.
#pragma once

#include <cstdint>
#include <string>

// Splits archive (a path ending in .zip) so that no volume but the last
// passes volumeSize bytes. Local headers never cross a volume border, and the
// central directory lies whole in the last volume. Returns the number of
// volumes before the last one (0: the archive fits in one file and stays as
// it is). Throws CFileException or CZipException.
int SplitArchive(const std::string& archive, uint64_t volumeSize);
