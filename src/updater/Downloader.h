// One download: a GET whose body goes into one local file, resuming a
// partial file with a byte-range request.
#pragma once

#include "platform/File.h"
#include "platform/Http.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CDownloader {
public:
    // Results of Connect and ReadBlock.
    enum { kFailed = 0, kDone = 1, kMore = 2, kTimeout = 3 };

    CDownloader() = default;
    ~CDownloader() { Reset(); }
    CDownloader(const CDownloader&) = delete;
    CDownloader& operator=(const CDownloader&) = delete;

    int Connect(nym::CHttpConnection& connection, const std::string& objectPath,
                const std::string& localPath, bool resume, uint32_t blockSize);
    int ReadBlock();
    uint64_t GetPosition();
    uint64_t GetTotal() const { return m_total; }
    std::string GetFileName() const;
    void Reset();

private:
    std::unique_ptr<nym::CHttpRequest> m_request;
    nym::CFile m_destination;
    std::string m_localPath;
    std::vector<char> m_buffer;
    uint32_t m_blockSize = 0;
    uint64_t m_total = 0;
};
