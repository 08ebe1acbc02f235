// One download: a GET whose body goes into one local file, resuming a
// partial file with a byte-range request.
#pragma once

#include "platform/Crypto.h"
#include "platform/File.h"
#include "platform/Http.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The blocks of a patch download; lists may be read in larger ones.
constexpr uint32_t kDownloadBlockSize = 8192;

// What a signed release says of the file being fetched: the download stops
// at its size, and its bytes are hashed as they arrive (a resumed file from
// its start).
struct DownloadExpectation {
    uint64_t maxSize = 0;
    nym::CSha256 hash;
    uint64_t hashed = 0;
    uint64_t resumedAt = 0; // the bytes that were on disk before this download
};

// How a download began, for callers that tell the user.
struct DownloadStart {
    enum class Kind {
        whole,        // no range asked (or nothing on disk to continue)
        resumed,      // continued at byte `at`
        rangeIgnored, // the server sent the whole file instead of the range
        complete,     // the server says the file on disk is whole (416 at its length)
        startedOver,  // a 416 that does not say so (the file on disk is longer than
                      // the server's, or no length given): fetched whole again
        rangeRefused, // a 416 although the server's file is longer than the file
                      // on disk: the server refuses ranges; fetched whole again
    };
    Kind kind = Kind::whole;
    uint64_t at = 0;
};

class CDownloader {
public:
    // Results of Connect and ReadBlock. tooLong: the server offers or sends
    // more than the expectation allows (only with one). cancelled: the stop
    // flag was set while the transfer waited for the server.
    enum class Step { failed = 0, done = 1, more = 2, timeout = 3, tooLong = 4, cancelled = 5 };

    CDownloader() = default;
    ~CDownloader() { Reset(); }
    CDownloader(const CDownloader&) = delete;
    CDownloader& operator=(const CDownloader&) = delete;

    // headers: further request header lines ("Name: value\r\n" each).
    Step Connect(nym::CHttpConnection& connection, const std::string& objectPath,
                 const std::string& localPath, bool resume, uint32_t blockSize,
                 const std::string& headers = {});
    Step ReadBlock();
    uint64_t GetPosition();
    uint64_t GetTotal() const { return m_total; }
    const DownloadStart& Start() const { return m_start; }
    std::string GetFileName() const;
    // The platform's text of the last write to the file that failed (a full
    // disk, say); empty when none did.
    const std::string& WriteError() const { return m_writeError; }
    void Reset();
    // Set before Connect; the downloader keeps the pointer until Reset.
    void Expect(DownloadExpectation* expectation) { m_expect = expectation; }

private:
    bool HashExisting();
    DownloadExpectation* m_expect = nullptr;
    // Blocks are gathered before they are written: one write per 64 kB
    // instead of one per 8 kB block. A crash loses at most what was gathered,
    // which the next resume fetches again.
    static constexpr size_t kWriteGather = 64 * 1024;
    bool FlushGathered();

    std::unique_ptr<nym::CHttpRequest> m_request;
    std::unique_ptr<char[]> m_gathered; // kWriteGather + block size bytes
    size_t m_gatheredSize = 0;
    std::string m_writeError;
    uint64_t m_position = 0; // of the destination, gathered bytes included
    nym::CFile m_destination;
    std::string m_localPath;
    uint32_t m_blockSize = 0;
    uint64_t m_total = 0;
    DownloadStart m_start;
};
