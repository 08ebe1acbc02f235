#include "Http.h"

#include "Clock.h"
#include "Text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>

namespace nym {

namespace {

// Body bytes held before libcurl is asked to wait; bounds memory per request.
constexpr size_t kPendingLimit = 256 * 1024;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "HTTP/1.1 200 OK" gives 200; anything else 0.
unsigned ParseStatusLine(const std::string& line) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return 0;
    unsigned status = 0;
    for (size_t i = blank + 1; i < line.size() && i < blank + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
    }
    return status;
}

// The value of the first header line called name (any case) in raw response
// headers, without the white space around it; false when there is none.
bool HeaderValue(const std::string& headers, std::string_view name, std::string* value) {
    for (size_t at = 0; at < headers.size();) {
        size_t end = headers.find('\n', at);
        if (end == std::string::npos)
            end = headers.size();
        const std::string_view line(headers.data() + at, end - at);
        at = end + 1;
        if (line.size() <= name.size() || line[name.size()] != ':' ||
            strncasecmp(line.data(), name.data(), name.size()) != 0)
            continue;
        const size_t first = line.find_first_not_of(" \t", name.size() + 1);
        const size_t last = line.find_last_not_of(" \t\r");
        *value = first == std::string_view::npos || last < first
                     ? std::string()
                     : std::string(line.substr(first, last - first + 1));
        return true;
    }
    return false;
}

// Where a Location leads, resolved against the address asked as libcurl
// resolves its own redirects: a space is sent as %20 (or + in the query), as
// common clients do. Empty when it is no address. User info is dropped: the
// launcher never sends credentials, and a hop must not make it send a server's.
std::string ResolveLocation(const std::string& base, const std::string& location) {
    CURLU* url = curl_url();
    std::string resolved;
    char* text = nullptr;
    if (url && curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(),
                     CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK)
        resolved = text;
    curl_free(text);
    curl_url_cleanup(url);
    return resolved;
}

int TimeoutFromEnvironment() {
    if (const char* text = std::getenv("KESTRANE_HTTP_TIMEOUT_MS")) {
        const int ms = std::atoi(text);
        if (ms > 0)
            return ms;
    }
    return 10000;
}

// libcurl's receive block under a cap: small enough that one block taken
// ahead of the rate stays a small part of two seconds' worth.
long ReceiveBlockSize(uint64_t bytesPerSecond) {
    constexpr uint64_t kLargest = 64 * 1024;
    if (bytesPerSecond == 0)
        return static_cast<long>(kLargest);
    return static_cast<long>(std::clamp<uint64_t>(bytesPerSecond / 20, 1024, kLargest));
}

// The kernel's receive buffer under a cap. Left to itself it grows to
// megabytes, which the server fills at full speed while the reader waits: a
// burst past the cap on the wire. A sixteenth of a second's worth (the
// kernel takes twice that, part of it for its own bookkeeping) keeps it
// within the cap's tolerance and still fills lines of up to about 60 ms
// round trip at the cap.
int OnSocket(void* clientp, curl_socket_t socket, curlsocktype purpose) {
    const auto bytesPerSecond = *static_cast<const uint64_t*>(clientp);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const int size = static_cast<int>(std::clamp<uint64_t>(bytesPerSecond / 16, 4096, 1 << 22));
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return CURL_SOCKOPT_OK;
}

} // namespace

bool ParseRateLimit(const std::string& text, uint64_t* bytesPerSecond) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 15)
        return false;
    // Either case of the unit: "512k" is what many write, and a refusal would
    // drop the cap altogether.
    const std::string suffix = text.substr(digits);
    const uint64_t unit = suffix.empty()                   ? 1
                          : suffix == "K" || suffix == "k" ? 1024
                          : suffix == "M" || suffix == "m" ? 1048576
                                                           : 0;
    if (unit == 0)
        return false;
    const uint64_t count = std::stoull(text.substr(0, digits));
    // Checked before multiplying: a product past 64 bits would wrap to a small cap.
    if (count > kMaxRateLimit / unit)
        return false;
    const uint64_t rate = count * unit;
    if (rate != 0 && (rate < kMinRateLimit || rate > kMaxRateLimit))
        return false;
    *bytesPerSecond = rate;
    return true;
}

CRatePacer::CRatePacer(uint64_t bytesPerSecond) : m_rate(std::min(bytesPerSecond, kMaxRateLimit)) {}

void CRatePacer::Earn(uint64_t nowMs) {
    if (!m_started) {
        m_started = true;
        m_lastMs = nowMs;
        return;
    }
    // A debt is at most one receive block, paid within seconds: a longer gap
    // needs no reckoning (and cannot overflow it).
    const uint64_t elapsed = std::min<uint64_t>(nowMs - m_lastMs, 60000);
    m_lastMs = nowMs;
    const int64_t kept = static_cast<int64_t>(m_rate / 20 * 1000);
    m_milliBytes = std::min(kept, m_milliBytes + static_cast<int64_t>(elapsed * m_rate));
}

uint64_t CRatePacer::WaitMs(uint64_t nowMs) {
    if (m_rate == 0)
        return 0;
    Earn(nowMs);
    if (m_milliBytes >= 0)
        return 0;
    const uint64_t owed = static_cast<uint64_t>(-m_milliBytes);
    return (owed + m_rate - 1) / m_rate;
}

void CRatePacer::Take(uint64_t bytes, uint64_t nowMs) {
    if (m_rate == 0)
        return;
    Earn(nowMs);
    m_milliBytes -= static_cast<int64_t>(bytes * 1000);
}

CHttpSession::CHttpSession(CLowSpeed lowSpeed, IProgress* stop, uint64_t maxBytesPerSecond)
    : m_timeoutMs(TimeoutFromEnvironment()), m_lowSpeed(lowSpeed), m_stop(stop),
      m_pacer(maxBytesPerSecond) {
    if (m_lowSpeed.bytesPerSecond == 0 || m_lowSpeed.seconds == 0)
        m_lowSpeed = {};
    if (const uint64_t cap = m_pacer.BytesPerSecond();
        cap != 0 && m_lowSpeed.bytesPerSecond > cap / 2)
        m_lowSpeed.bytesPerSecond = static_cast<uint32_t>(cap / 2);
    GlobalInit();
    m_multi = curl_multi_init();
}

CHttpSession::~CHttpSession() {
    curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

bool CUrl::Parse(const std::string& url, CUrl* out) {
    out->scheme = SchemeOf(url);
    if (out->scheme != "http" && out->scheme != "https")
        return false;
    const size_t scheme = url.find("://");
    const size_t hostStart = scheme + 3;
    size_t pathStart = url.find('/', hostStart);
    if (pathStart == std::string::npos)
        pathStart = url.size();
    std::string hostPort = url.substr(hostStart, pathStart - hostStart);
    out->path = pathStart < url.size() ? url.substr(pathStart) : "/";
    out->port = out->scheme == "https" ? 443 : 80;
    const size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos && hostPort.find(']', colon) == std::string::npos) {
        out->port = std::atoi(hostPort.c_str() + colon + 1);
        hostPort.resize(colon);
    }
    out->host = hostPort;
    return !out->host.empty() && out->port > 0 && out->port < 65536 &&
           out->host.find_first_of("@/\\ ") == std::string::npos;
}

std::string CUrl::SchemeOf(const std::string& url) {
    const size_t end = url.find("://");
    if (end == std::string::npos || end == 0)
        return {};
    return ToLower(url.substr(0, end));
}

std::string CHttpConnection::UrlFor(const std::string& objectPath) const {
    return m_url.scheme + "://" + m_url.host + ":" + std::to_string(m_url.port) + objectPath;
}

CHttpRequest::CHttpRequest(CHttpConnection& connection, const std::string& objectPath)
    : m_connection(connection), m_url(connection.UrlFor(objectPath)) {}

CHttpRequest::~CHttpRequest() {
    Release();
}

void CHttpRequest::Release() {
    if (m_easy) {
        curl_multi_remove_handle(static_cast<CURLM*>(m_connection.Session().Handle()),
                                 static_cast<CURL*>(m_easy));
        curl_easy_cleanup(static_cast<CURL*>(m_easy));
        m_easy = nullptr;
    }
    curl_slist_free_all(static_cast<curl_slist*>(m_headerList));
    m_headerList = nullptr;
    m_headers.clear();
    m_headersDone = false;
    m_finished = false;
    m_result = 0;
    m_status = 0;
    m_lineStatus = 0;
    m_pending.clear();
    m_pendingStart = 0;
    m_paused = false;
}

size_t CHttpRequest::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* request = static_cast<CHttpRequest*>(self);
    const size_t n = size * count;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response: after 100 Continue, or after a proxy's answer to
        // CONNECT when libcurl passes it on. Its status comes from its own
        // status line, never from a response before it.
        request->m_headers.clear();
        request->m_headersDone = false;
        request->m_lineStatus = ParseStatusLine(line);
    }
    request->m_headers += line;
    if ((line == "\r\n" || line == "\n") && request->m_lineStatus >= 200)
        request->m_headersDone = true;
    return n;
}

size_t CHttpRequest::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* request = static_cast<CHttpRequest*>(self);
    const size_t n = size * count;
    CRatePacer& pacer = request->m_connection.Session().Pacer();
    const uint64_t now = GetTickCount();
    // Held back by the reader or by the cap, the bytes stay with libcurl,
    // which stops reading the socket: the server slows down with us.
    if (request->m_pending.size() - request->m_pendingStart >= kPendingLimit ||
        pacer.WaitMs(now) != 0) {
        request->m_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    pacer.Take(n, now);
    request->m_pending.insert(request->m_pending.end(), data, data + n);
    return n;
}

template <typename Done> void CHttpRequest::Drive(Done done) {
    auto* multi = static_cast<CURLM*>(m_connection.Session().Handle());
    const int timeout = m_connection.Session().TimeoutMs();
    uint64_t lastProgress = GetTickCount();
    uint64_t lastTurn = lastProgress;
    size_t seen = m_pending.size() + m_headers.size();
    while (!done() && !m_finished) {
        ResumeWhenAllowed();
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK)
            throw CHttpException(CHttpException::other, curl_multi_strerror(mc));
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy) {
                m_finished = true;
                m_result = msg->data.result;
            }
        }
        if (m_finished || done())
            break;
        const uint64_t now = GetTickCount();
        m_drivenMs += now - lastTurn;
        const size_t received = m_pending.size() + m_headers.size();
        if (received != seen) {
            seen = received;
            lastProgress = now;
        } else if (now - lastProgress > static_cast<uint64_t>(timeout)) {
            throw CHttpException(CHttpException::timeout, "no data within the time-out");
        }
        CheckStopAndDeadline();
        // A hold at the stop test (a question to the player) is no time of
        // the server's: neither the time-out nor the deadline counts it.
        lastTurn = GetTickCount();
        lastProgress += lastTurn - now;
        // A transfer held by the cap goes on as soon as the cap allows.
        const uint64_t capWait = m_paused ? m_connection.Session().Pacer().WaitMs(lastTurn) : 100;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<uint64_t>(capWait, 1, 100)),
                        nullptr);
    }
    // An error after what was waited for (a body cut short once the headers
    // are in) is reported by the read that runs into it.
    if (m_finished && m_result != CURLE_OK && !done())
        ThrowTransferError(m_result);
}

void CHttpRequest::ResumeWhenAllowed() {
    if (!m_paused || m_pending.size() - m_pendingStart >= kPendingLimit ||
        m_connection.Session().Pacer().WaitMs(GetTickCount()) != 0)
        return;
    m_paused = false;
    // libcurl may hand over the held bytes at once, and OnBody pause again.
    curl_easy_pause(static_cast<CURL*>(m_easy), CURLPAUSE_CONT);
}

void CHttpRequest::CheckStopAndDeadline() {
    if (IProgress* stop = m_connection.Session().StopTest(); stop && stop->Stopped())
        throw CHttpException(CHttpException::cancelled, "cancelled");
    if (m_deadlineMs != 0 && m_drivenMs > m_deadlineMs)
        throw CHttpException(CHttpException::timeout, "not complete within its deadline");
}

void CHttpRequest::ThrowTransferError(int code) {
    const char* text = curl_easy_strerror(static_cast<CURLcode>(code));
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE: // a body shorter than announced: resumable like a time-out
        throw CHttpException(CHttpException::timeout, text);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
        throw CHttpException(CHttpException::invalidResponse, text);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        throw CHttpException(CHttpException::cannotConnect, text);
    default:
        throw CHttpException(CHttpException::other, text);
    }
}

void CHttpRequest::Send(const std::string& headers) {
    // The hops are followed here rather than by libcurl, so that each one is
    // checked (https never leads to http) and told before it is taken. Every
    // hop sends the same header lines: a resumed download keeps its range.
    std::vector<std::string> visited{m_url};
    std::string next;
    for (;;) {
        SendOnce(headers);
        if (!FollowRedirect(visited, &next))
            return;
        visited.push_back(next);
        Release();
        m_url = next;
    }
}

bool CHttpRequest::FollowRedirect(const std::vector<std::string>& visited, std::string* next) {
    if (m_status != 301 && m_status != 302 && m_status != 303 && m_status != 307 && m_status != 308)
        return false;
    // The hop is judged on the headers alone: the rest of a 3xx body may
    // come late or never end, and is not waited for.
    CRedirectHop hop{m_url, {}, m_status, {}};
    std::string location;
    const bool given = HeaderValue(m_headers, "location", &location);
    const bool usable = given && !location.empty() && !HasControls(location);
    const std::string resolved = usable ? ResolveLocation(m_url, location) : std::string();
    // A refused Location is told as it came (the log escapes it).
    hop.to = resolved.empty() ? location : resolved;
    const std::string scheme = CUrl::SchemeOf(resolved);
    if (!given)
        hop.refusal = "no Location";
    else if (location.empty())
        hop.refusal = "an empty Location";
    else if (!usable)
        hop.refusal = "control characters in the Location";
    else if (resolved.empty())
        hop.refusal = "not a valid address";
    else if (scheme != "http" && scheme != "https")
        hop.refusal = "not an http or https address";
    else if (CUrl::SchemeOf(hop.from) == "https" && scheme == "http")
        hop.refusal = "from https to http";
    else if (std::find(visited.begin(), visited.end(), hop.to) != visited.end())
        hop.refusal = "a redirect loop";
    else if (visited.size() > kMaxRedirects)
        hop.refusal = "more than " + std::to_string(kMaxRedirects) + " redirects";
    if (IRedirectObserver* observer = m_connection.Session().RedirectObserver())
        observer->Hop(hop);
    if (!hop.refusal.empty())
        throw CHttpException(CHttpException::cannotConnect, "redirect refused: " + hop.refusal);
    *next = hop.to;
    return true;
}

void CHttpRequest::SendOnce(const std::string& headers) {
    CURL* easy = curl_easy_init();
    if (!easy)
        throw CHttpException(CHttpException::other, "no transfer handle");
    m_easy = easy;
    const int timeout = m_connection.Session().TimeoutMs();
    curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The certificate authorities the curl tool takes from the environment
    // (a company proxy's own, say); verification stays on either way.
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* file = std::getenv(name);
        if (file && *file) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, file);
            break;
        }
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Proxies come from the usual environment values (libcurl reads them);
    // a tunnel's own answer is not the server's response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "kestrane-updater");
    // A server that drips keeps the inactivity time-out from ever passing;
    // libcurl's low-speed check ends it (as CURLE_OPERATION_TIMEDOUT).
    const CLowSpeed& lowSpeed = m_connection.Session().LowSpeed();
    if (lowSpeed.bytesPerSecond != 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(lowSpeed.bytesPerSecond));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeed.seconds));
        // The deadline is counted here rather than with CURLOPT_TIMEOUT_MS:
        // libcurl's clock would run on while the run is held by a question.
        if (m_expectAtMost != 0)
            m_deadlineMs =
                static_cast<uint64_t>(timeout) + m_expectAtMost * 1000 / lowSpeed.bytesPerSecond;
    }
    const uint64_t& cap = m_connection.Session().Pacer().BytesPerSecond();
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBlockSize(cap));
    if (cap != 0) {
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
        curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &cap);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CHttpRequest::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CHttpRequest::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_slist* list = nullptr;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos)
            end = headers.size();
        if (end > start)
            list = curl_slist_append(list, headers.substr(start, end - start).c_str());
        start = end + 2;
    }
    m_headerList = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_multi_add_handle(static_cast<CURLM*>(m_connection.Session().Handle()), easy);
    Drive([this] { return m_headersDone; });
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    m_status = static_cast<unsigned>(status);
    if (m_status == 0)
        throw CHttpException(CHttpException::invalidResponse, "no status line");
}

bool CHttpRequest::ContentLength(uint64_t* length) const {
    curl_off_t value = -1;
    curl_easy_getinfo(static_cast<CURL*>(m_easy), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &value);
    if (value < 0)
        return false;
    *length = static_cast<uint64_t>(value);
    return true;
}

bool CHttpRequest::ContentRangeStart(uint64_t* first) const {
    CContentRange range;
    if (!ParseContentRange(m_headers, &range) || range.unsatisfied)
        return false;
    *first = range.first;
    return true;
}

bool ParseContentRange(const std::string& headers, CContentRange* range) {
    // Digits at p (as many as strtoull takes), p moved past them.
    const auto decimal = [](const char*& p, uint64_t* value) {
        if (*p < '0' || *p > '9')
            return false;
        char* stop = nullptr;
        *value = std::strtoull(p, &stop, 10);
        p = stop;
        return true;
    };
    std::string value;
    if (!HeaderValue(headers, "content-range", &value))
        return false;
    const char* p = value.c_str();
    CContentRange parsed;
    if (strncasecmp(p, "bytes ", 6) != 0)
        return false;
    p += 6;
    if (p[0] == '*' && p[1] == '/') {
        p += 2;
        parsed.unsatisfied = decimal(p, &parsed.total);
        *range = parsed;
        return parsed.unsatisfied;
    }
    if (!decimal(p, &parsed.first) || *p++ != '-')
        return false;
    parsed.complete = decimal(p, &parsed.last) && *p++ == '/' && decimal(p, &parsed.total);
    *range = parsed;
    return true;
}

bool CHttpRequest::Failed(CHttpException* error) const {
    if (m_failed && error)
        *error = m_error;
    return m_failed;
}

size_t CHttpRequest::Read(void* buffer, size_t count) {
    if (m_failed)
        throw m_error;
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const size_t available = m_pending.size() - m_pendingStart;
        if (available > 0) {
            const size_t n = std::min(available, count - done);
            std::memcpy(out + done, m_pending.data() + m_pendingStart, n);
            m_pendingStart += n;
            done += n;
            if (m_pendingStart == m_pending.size()) {
                m_pending.clear();
                m_pendingStart = 0;
            }
            continue;
        }
        if (m_finished && m_result == CURLE_OK)
            break;
        try {
            if (m_finished)
                ThrowTransferError(m_result);
            Drive([this] { return m_pending.size() > m_pendingStart; });
        } catch (const CHttpException& e) {
            // The bytes already here are kept: the next request resumes after them.
            if (done == 0)
                throw;
            m_failed = true;
            m_error = e;
            break;
        }
    }
    return done;
}

} // namespace nym
