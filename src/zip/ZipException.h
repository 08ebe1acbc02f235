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
        // A position, size or entry count past what the format's 16- and
        // 32-bit fields hold: the write is refused.
        tooBig = 19,
    };

    CZipException(int cause, std::string fileName)
        : m_cause(cause), m_fileName(std::move(fileName)) {}

    // The cause of a zlib result other than Z_OK, Z_STREAM_END and Z_NEED_DICT.
    static int CauseFromZlib(int result) { return 3 - result; }

    // A short reason for messages and logs.
    const char* Reason() const {
        switch (m_cause) {
        case tooBig:
            return "the archive would pass the zip format's limits (4 GiB, 65535 entries)";
        case badCrc:
            return "an entry's checksum does not match";
        case notZipFile:
            return "not a zip archive";
        case badZipFile:
            return "damaged zip archive (a record, name or size that cannot be right)";
        case badPassword:
            return "wrong password";
        case tooLongFileName:
            return "a name, extra field or comment is longer than 65535 bytes";
        case tooManyVolumes:
            return "too many volumes";
        case aborted:
        case aborted13:
            return "stopped";
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
            return "the compressed data is damaged";
        default:
            return "damaged or unreadable zip archive";
        }
    }

    int m_cause;
    std::string m_fileName;
};
