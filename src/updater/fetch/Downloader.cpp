#include "updater/fetch/Downloader.h"

#include "log/Log.h"
#include "platform/Text.h"

#include <algorithm>

static const char kLogSource[] = "Downloader";

namespace {

void LogHeaders(const nym::CHttpRequest& request) {
    nymLog::LogNotice(LOG_RECORD, "patch", "query info : %s", request.RawHeaders().c_str());
}

// The step an HTTP error ends a connect or a read with.
CDownloader::Step StepOf(const nym::CHttpException& error, const nym::CHttpRequest& request) {
    switch (error.m_error) {
    case nym::CHttpException::timeout:
        return CDownloader::Step::timeout;
    case nym::CHttpException::cancelled:
        return CDownloader::Step::cancelled;
    case nym::CHttpException::invalidResponse:
        LogHeaders(request);
        return CDownloader::Step::failed;
    default:
        return CDownloader::Step::failed;
    }
}

} // namespace

CDownloader::Step CDownloader::Connect(nym::CHttpConnection& connection,
                                       const std::string& objectPath, const std::string& localPath,
                                       bool resume, uint32_t blockSize,
                                       const std::string& extraHeaders) {
    uint64_t localLength = 0;
    if (resume) {
        nym::CFile existing;
        if (existing.TryOpen(localPath, nym::CFile::modeRead)) {
            try {
                localLength = existing.GetLength();
            } catch (const nym::CFileException&) {
            }
        }
    }
    m_localPath = localPath;
    m_start = {};
    m_request = std::make_unique<nym::CHttpRequest>(connection, objectPath);
    // A range only where there is something to continue: forward proxies
    // store no partial answers, so "bytes=0-" would keep every fresh patch out
    // of the players' caches.
    const bool ranged = resume && localLength > 0;
    std::string headers = extraHeaders;
    if (ranged)
        headers += "Range: bytes=" + std::to_string(localLength) + "-\r\n";
    if (m_expect)
        m_request->ExpectAtMost(m_expect->maxSize);
    bool startOver = false;
    try {
        m_request->Send(headers);
        const unsigned status = m_request->StatusCode();
        if (status == 416) {
            // Only a range at the end of a complete file explains a 416; to a
            // request without one it is a fault of the server, and an empty
            // file taken for the whole list would be an empty history.
            if (!ranged) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, 67), "common", "continue?");
                return Step::failed;
            }
            // The file is whole only when the server names its length and that
            // is the length on disk; a longer file on disk, or a 416 to any
            // request, is fetched again without a range.
            nym::CContentRange range;
            if (!nym::ParseContentRange(m_request->RawHeaders(), &range) || !range.unsatisfied ||
                range.total != localLength) {
                nymLog::LogNotice(
                    LOG_RECORD, "patch", "416 for %llu bytes on disk %s, fetching %s whole",
                    static_cast<unsigned long long>(localLength),
                    range.unsatisfied
                        ? ("(the server's file has " + std::to_string(range.total) + ")").c_str()
                        : "(no length given)",
                    GetFileName().c_str());
                const Step again =
                    Connect(connection, objectPath, localPath, false, blockSize, extraHeaders);
                m_start = {range.unsatisfied && range.total > localLength
                               ? DownloadStart::Kind::rangeRefused
                               : DownloadStart::Kind::startedOver,
                           localLength};
                return again;
            }
            m_start.kind = DownloadStart::Kind::complete;
            m_total = localLength;
        } else if ((status >= 300 && status <= 399) || (status >= 400 && status <= 599)) {
            nymLog::LogNotice(LOG_RECORD, "patch", "failed status! (%u)", status);
            return Step::failed;
        } else {
            uint64_t length = 0;
            if (!m_request->ContentLength(&length)) {
                nymLog::LogNotice(LOG_RECORD, "patch", "QueryInfo failed");
                return Step::failed;
            }
            // A server that ignores the range sends the whole file (200, or a
            // 206 from byte 0): appending it to the partial file would corrupt
            // it, so the file starts over. A part from any other byte than
            // asked cannot continue the file at all.
            uint64_t first = localLength;
            if (resume && status == 206 && m_request->ContentRangeStart(&first) &&
                first != localLength && first != 0) {
                nymLog::LogNotice(LOG_RECORD, "patch", "wrong range (from %llu, asked %llu)",
                                  static_cast<unsigned long long>(first),
                                  static_cast<unsigned long long>(localLength));
                return Step::failed;
            }
            if (resume && localLength > 0 && (status == 200 || first == 0)) {
                nymLog::LogNotice(LOG_RECORD, "patch",
                                  "range ignored by the server, starting %s over",
                                  GetFileName().c_str());
                startOver = true;
                localLength = 0;
            }
            if (startOver)
                m_start.kind = DownloadStart::Kind::rangeIgnored;
            else if (resume && localLength > 0)
                m_start = {DownloadStart::Kind::resumed, localLength};
            m_total = localLength + length;
        }
    } catch (const nym::CHttpException& e) {
        return StepOf(e, *m_request);
    }

    if (m_expect)
        m_expect->resumedAt = localLength;
    if (m_expect && m_total > m_expect->maxSize) {
        nymLog::LogNotice(LOG_RECORD, "patch", "%s: %llu bytes offered, more than its %llu",
                          GetFileName().c_str(), static_cast<unsigned long long>(m_total),
                          static_cast<unsigned long long>(m_expect->maxSize));
        return Step::tooLong;
    }
    const bool append = resume && !startOver;
    // Lists, the manifest, its signature and patches have names the launcher
    // chose: a link planted there is removed, never written through.
    if (!m_destination.TryOpen(localPath, nym::CFile::modeWrite | nym::CFile::modeCreate |
                                              nym::CFile::plainFileOnly | nym::CFile::replaceLink |
                                              (append ? nym::CFile::modeNoTruncate : 0u)))
        return Step::failed;
    try {
        m_position = append ? m_destination.Seek(0, nym::CFile::end) : 0;
    } catch (const nym::CFileException&) {
        return Step::failed;
    }
    if (m_expect && !HashExisting())
        return Step::failed;
    m_gathered = std::make_unique_for_overwrite<char[]>(kWriteGather + blockSize);
    m_gatheredSize = 0;
    m_blockSize = blockSize;
    return Step::done;
}

bool CDownloader::FlushGathered() {
    const size_t size = m_gatheredSize;
    m_gatheredSize = 0;
    if (size == 0)
        return true;
    try {
        m_destination.Write(m_gathered.get(), size);
    } catch (const nym::CFileException& e) {
        m_writeError = e.GetErrorMessage();
        return false;
    }
    return true;
}

CDownloader::Step CDownloader::ReadBlock() {
    if (m_position == m_total)
        return FlushGathered() ? Step::done : Step::failed;
    // The block is read straight into the gathering buffer.
    char* at = m_gathered.get() + m_gatheredSize;
    size_t read = 0;
    nym::CHttpException error(0, "");
    bool failed = false;
    try {
        read = m_request->Read(at, m_blockSize);
        failed = m_request->Failed(&error);
    } catch (const nym::CHttpException& e) {
        error = e;
        failed = true;
    }
    if (m_expect) {
        // libcurl stops at Content-Length, which Connect held to the
        // expected size; this guards a body that goes on regardless.
        if (m_position + read > m_expect->maxSize)
            return Step::tooLong;
        m_expect->hash.Update(at, read);
        m_expect->hashed += read;
    }
    m_gatheredSize += read;
    m_position += read;
    if ((m_gatheredSize >= kWriteGather || failed || read < m_blockSize) && !FlushGathered())
        return Step::failed;
    if (failed)
        return StepOf(error, *m_request);
    return read == m_blockSize ? Step::more : Step::done;
}

// The bytes already on disk, when a download resumes.
bool CDownloader::HashExisting() {
    m_expect->hash.Reset();
    m_expect->hashed = 0;
    if (m_position == 0)
        return true;
    nym::CFile file;
    if (!file.TryOpen(m_localPath, nym::CFile::modeRead))
        return false;
    std::vector<char> buffer(nym::kCopyBufferSize);
    try {
        while (m_expect->hashed < m_position) {
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>(buffer.size(), m_position - m_expect->hashed));
            const size_t n = file.Read(buffer.data(), want);
            if (n == 0)
                break;
            m_expect->hash.Update(buffer.data(), n);
            m_expect->hashed += n;
        }
    } catch (const nym::CFileException&) {
        return false;
    }
    return m_expect->hashed == m_position;
}

uint64_t CDownloader::GetPosition() {
    return m_destination.IsOpen() ? m_position : 0;
}

std::string CDownloader::GetFileName() const {
    return nym::BaseName(m_localPath);
}

void CDownloader::Reset() {
    if (m_destination.IsOpen())
        FlushGathered();
    m_gathered.reset();
    m_gatheredSize = 0;
    m_position = 0;
    m_request.reset();
    m_destination.Abort();
    m_total = 0;
    m_expect = nullptr;
}
