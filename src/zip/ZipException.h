// The zip layer's exception: the archive's current file and a cause code.
#pragma once

#include <string>

class CZipException {
public:
    enum Cause {
        generic = 1,
        badFuncParam = 2, // moving data did not move the expected bytes
        aborted = 3,
        // 4-9: zlib results -1 to -6 (cause = 3 - result)
        badZipFile = 10,
        badCrc = 11,
        noCallback = 12,
        aborted13 = 13,
        nonRemovable = 14,
        tooManyVolumes = 15,
        tooLongFileName = 16,
        badPassword = 17,
        notZipFile = 18,
    };

    CZipException(int cause, std::string fileName)
        : m_cause(cause), m_fileName(std::move(fileName)) {}

    // The cause of a zlib result other than Z_OK, Z_STREAM_END and Z_NEED_DICT.
    static int CauseFromZlib(int result) { return 3 - result; }

    int m_cause;
    std::string m_fileName;
};
