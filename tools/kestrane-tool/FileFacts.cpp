/*
 * Hashes one file and, in the same pass, checks it byte for byte against an older copy;
 * CFileFactsPool runs that for a list of jobs on worker threads. Threads start in the constructor
 * and take job indices in order under one lock. Each result, or the exception it raised, is stored
 * at its job's index, and Get blocks until that slot is filled. The destructor stops handing out
 * new jobs and joins the threads, so jobs already under way still finish.
 */
#include "FileFacts.h"

#include "platform/File.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

FileFacts ReadFileFacts(const std::string& path, const std::string& old, std::vector<char>& buffer,
                        std::vector<char>& before) {
    FileFacts facts;
    nym::CFile in(path, nym::CFile::modeRead);
    // Files of another size differ: the old one is not read.
    std::error_code error;
    // The error_code overload gives (uintmax_t)-1 for a missing old file, so it is simply not
    // compared; a missing new file makes the second file_size throw.
    const bool compare =
        !old.empty() && std::filesystem::file_size(old, error) == std::filesystem::file_size(path);
    nym::CFile was;
    if (compare)
        was.Open(old, nym::CFile::modeRead);
    // Starts as whether comparing at all, then is cleared at the first short read or differing
    // block and stays false.
    facts.sameAsOld = compare;
    nym::CSha256 hash;
    buffer.resize(nym::kCopyBufferSize);
    if (compare)
        before.resize(buffer.size());
    for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;) {
        hash.Update(buffer.data(), n);
        facts.size += n;
        if (facts.sameAsOld)
            facts.sameAsOld = was.Read(before.data(), n) == n &&
                              std::memcmp(before.data(), buffer.data(), n) == 0;
    }
    // A file that grew while read is not the same either.
    if (facts.sameAsOld)
        facts.sameAsOld = was.Read(before.data(), 1) == 0;
    facts.sha256 = hash.Final();
    return facts;
}

CFileFactsPool::CFileFactsPool(std::vector<Job> jobs, unsigned threads)
    : m_jobs(std::move(jobs)), m_results(m_jobs.size()) {
    // Clamped to 1 through the job count: 16 threads for 3 jobs start 3, and with no jobs one
    // thread starts and returns at once.
    threads =
        std::clamp<unsigned>(threads, 1, static_cast<unsigned>(std::max<size_t>(1, m_jobs.size())));
    for (unsigned t = 0; t < threads; ++t)
        m_threads.emplace_back([this] { Work(); });
}

CFileFactsPool::~CFileFactsPool() {
    {
        std::lock_guard lock(m_lock);
        // Workers check m_stop only before taking a job, so the joins below wait for jobs in
        // progress.
        m_stop = true;
    }
    for (std::thread& t : m_threads)
        t.join();
}

void CFileFactsPool::Work() {
    // Buffers of a thread serve all its files: fresh ones would cost page
    // faults and zeroing for every file.
    std::vector<char> buffer, before;
    for (;;) {
        size_t i;
        {
            std::lock_guard lock(m_lock);
            if (m_stop || m_next >= m_jobs.size())
                return;
            i = m_next++;
        }
        Result result;
        // Any exception is kept for Get to rethrow, so no worker thread ends early because of one
        // file.
        try {
            result.facts = ReadFileFacts(m_jobs[i].path, m_jobs[i].old, buffer, before);
        } catch (...) {
            result.error = std::current_exception();
        }
        result.ready = true;
        std::lock_guard lock(m_lock);
        m_results[i] = std::move(result);
        // notify_all, since callers of Get may be waiting on different indices.
        m_ready.notify_all();
    }
}

const FileFacts& CFileFactsPool::Get(size_t i) {
    std::unique_lock lock(m_lock);
    m_ready.wait(lock, [&] { return m_results[i].ready; });
    if (m_results[i].error)
        std::rethrow_exception(m_results[i].error);
    // The reference stays valid while the pool lives: m_results is sized once in the constructor
    // and never resized.
    return m_results[i].facts;
}
