// The sizes and SHA-256 of a tree's plain files, and whether each holds the
// same bytes as its counterpart in the old tree, worked out on a few threads
// ahead of the caller, which takes them in order while it writes the patch.
#pragma once

#include "platform/Crypto.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FileFacts {
    uint64_t size = 0;
    nym::Sha256Digest sha256{};
    bool sameAsOld = false; // only when an old file was given
};

class CFileFactsPool {
public:
    struct Job {
        std::string path;
        std::string old; // compared byte for byte when not empty
    };
    CFileFactsPool(std::vector<Job> jobs, unsigned threads);
    ~CFileFactsPool();
    CFileFactsPool(const CFileFactsPool&) = delete;
    CFileFactsPool& operator=(const CFileFactsPool&) = delete;

    // Waits for job i; raises what reading its files raised.
    const FileFacts& Get(size_t i);

private:
    void Work();

    struct Result {
        FileFacts facts;
        std::exception_ptr error;
        bool ready = false;
    };
    std::vector<Job> m_jobs;
    std::vector<Result> m_results;
    size_t m_next = 0;
    bool m_stop = false;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::vector<std::thread> m_threads;
};

// One file's facts, read in one pass: the old file is compared as the new
// one is hashed, through the caller's buffers.
FileFacts ReadFileFacts(const std::string& path, const std::string& old, std::vector<char>& buffer,
                        std::vector<char>& before);
