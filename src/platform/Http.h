// HTTP through libcurl, with the operations the download client needs: one
// session (connection cache) and one connection per run, GET requests whose
// body is pulled block by block, status, Content-Length and raw headers.
// Errors arrive as CHttpException with the two kinds the client tells apart.
#pragma once

#include "Progress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nym {

class CHttpException {
public:
    enum Error {
        timeout = 12002,         // no progress within the time-out, or a body cut short
        invalidResponse = 12152, // not an HTTP response
        cannotConnect = 12029,
        cancelled = 12017, // the stop flag was set during the transfer
        other = 12000,
    };
    CHttpException(int error, std::string text) : m_error(error), m_text(std::move(text)) {}
    int m_error;
    std::string m_text;
};

// One redirect a request was answered with: followed when refusal is empty.
// Addresses absolute, or a refused Location as the server gave it (empty when
// there was none); whoever shows them takes out credentials and controls.
struct CRedirectHop {
    std::string from, to;
    unsigned status = 0;
    std::string refusal;
};

// Told of every redirect, so that each hop can be logged where logging is.
class IRedirectObserver {
public:
    virtual ~IRedirectObserver() = default;
    virtual void Hop(const CRedirectHop& hop) = 0;
};

// The slowest transfer a session keeps: fewer than bytesPerSecond for
// seconds in a row fails it as a time-out does. Zero in either turns it off.
struct CLowSpeed {
    uint32_t bytesPerSecond = 0;
    uint32_t seconds = 0;
};

// A download rate as a player writes it: digits, then K or k (1024), M or m
// (1048576) or nothing (bytes per second); 0 is no cap. False for anything
// else, and for a cap under kMinRateLimit or over kMaxRateLimit.
bool ParseRateLimit(const std::string& text, uint64_t* bytesPerSecond);
// What ParseRateLimit takes, in words for a refusal.
constexpr char kRateLimitForm[] = "give bytes per second, or a number followed by K (1024) or M "
                                  "(1048576) such as 500K or 2M (0: no limit, else at least 1K)";
// libcurl hands over at least a KiB at a time: a lower cap could not hold.
constexpr uint64_t kMinRateLimit = 1024;
constexpr uint64_t kMaxRateLimit = uint64_t{1} << 40;

// Holds every transfer of a session together to one rate. Bytes are taken
// as they arrive; while more was taken than the rate has earned, the next
// bytes wait. What is earned while nothing arrives (the reader busy, a
// question to the player, the gap between requests) is kept only up to a
// twentieth of a second's worth, so no pause turns into a burst over the cap.
class CRatePacer {
public:
    // 0: no cap.
    explicit CRatePacer(uint64_t bytesPerSecond = 0);
    const uint64_t& BytesPerSecond() const { return m_rate; }
    // Milliseconds until bytes may be taken again; 0 when they may now.
    uint64_t WaitMs(uint64_t nowMs);
    void Take(uint64_t bytes, uint64_t nowMs);

private:
    void Earn(uint64_t nowMs);

    uint64_t m_rate;
    int64_t m_milliBytes = 0; // earned less taken, in thousandths of a byte
    uint64_t m_lastMs = 0;
    bool m_started = false;
};

class CHttpSession {
public:
    // The time-outs of connect, send and receive; 10000 ms unless the
    // environment value KESTRANE_HTTP_TIMEOUT_MS says otherwise (tests).
    // The progress, when given, is asked at every turn of a transfer whether
    // to stop (a cancel ends a stalled transfer, not only one between blocks).
    // maxBytesPerSecond caps all its downloads together (0: no cap); the
    // low-speed floor is then kept at half the cap at most, so that a
    // transfer held at the cap never counts as one that drips.
    explicit CHttpSession(CLowSpeed lowSpeed = {}, IProgress* stop = nullptr,
                          uint64_t maxBytesPerSecond = 0);
    ~CHttpSession();
    CHttpSession(const CHttpSession&) = delete;
    CHttpSession& operator=(const CHttpSession&) = delete;

    void* Handle() const { return m_multi; }
    int TimeoutMs() const { return m_timeoutMs; }
    const CLowSpeed& LowSpeed() const { return m_lowSpeed; }
    IProgress* StopTest() const { return m_stop; }
    // Told of the redirects every request of the session meets (none: untold).
    void SetRedirectObserver(IRedirectObserver* observer) { m_redirects = observer; }
    IRedirectObserver* RedirectObserver() const { return m_redirects; }
    // Used only by the thread that drives the session's transfers.
    CRatePacer& Pacer() { return m_pacer; }

private:
    void* m_multi;
    int m_timeoutMs;
    CLowSpeed m_lowSpeed;
    IProgress* m_stop;
    IRedirectObserver* m_redirects = nullptr;
    CRatePacer m_pacer;
};

struct CUrl {
    std::string scheme, host, path;
    int port = 0;
    // Splits scheme://host[:port]/path; false for anything else.
    static bool Parse(const std::string& url, CUrl* out);
    // The scheme of an address in lower case ("" when it names none).
    static std::string SchemeOf(const std::string& url);
};

class CHttpConnection {
public:
    CHttpConnection(CHttpSession& session, const CUrl& url) : m_session(session), m_url(url) {}
    CHttpSession& Session() const { return m_session; }
    // scheme://host:port followed by an object path.
    std::string UrlFor(const std::string& objectPath) const;
    const CUrl& Url() const { return m_url; }

private:
    CHttpSession& m_session;
    CUrl m_url;
};

// The part a 206 answer carries, from its "Content-Range: bytes A-B/N".
struct CContentRange {
    uint64_t first = 0;    // A
    uint64_t last = 0;     // B
    uint64_t total = 0;    // N
    bool complete = false; // B and N were read too (N is no "*")
    // "bytes */N", the answer to a range past the end: only N (total) is read.
    bool unsatisfied = false;
};
// Reads the first Content-Range line of raw response headers (the name and
// "bytes" in any case, then one space and the digits of A and "-"); false
// when there is none or it does not start that way.
bool ParseContentRange(const std::string& headers, CContentRange* range);

class CHttpRequest {
public:
    CHttpRequest(CHttpConnection& connection, const std::string& objectPath);
    ~CHttpRequest();
    CHttpRequest(const CHttpRequest&) = delete;
    CHttpRequest& operator=(const CHttpRequest&) = delete;

    // Before Send: the body is known to hold at most this many bytes (a signed
    // size, a list's cap). The whole request then has a deadline: the time a
    // transfer at the session's lowest speed needs, plus the time-out.
    void ExpectAtMost(uint64_t bytes) { m_expectAtMost = bytes; }
    // Sends the GET with extra header lines ("Name: value\r\n" each) and waits
    // for the response headers. Redirects are followed as soon as their
    // headers are in (at most kMaxRedirects, never from https to http, no
    // loop, never to a missing, empty or unreadable Location, user info
    // dropped), every hop with the same header lines; one refused fails the
    // request as a connection failure does. Throws CHttpException.
    void Send(const std::string& headers);
    static constexpr size_t kMaxRedirects = 5;
    unsigned StatusCode() const { return m_status; }
    // False when the response has no Content-Length (a chunked body, say).
    bool ContentLength(uint64_t* length) const;
    // The first byte of the part a Content-Range header names ("bytes A-B/N"
    // gives A); false when there is none or it cannot be read.
    bool ContentRangeStart(uint64_t* first) const;
    // The response headers as received, CR LF line ends.
    const std::string& RawHeaders() const { return m_headers; }
    // Reads up to count body bytes, fewer only at the end of the body or when
    // an error cut the read short (then Failed tells it). Throws
    // CHttpException when the error comes before any byte of this read.
    size_t Read(void* buffer, size_t count);
    // The error that cut the last read short, if one did.
    bool Failed(CHttpException* error) const;

private:
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    // Asks m_url once and waits for the response headers.
    void SendOnce(const std::string& headers);
    // Whether the response is a redirect to follow, its target then in next;
    // throws when it is one that must not be followed.
    bool FollowRedirect(const std::vector<std::string>& visited, std::string* next);
    // Gives the transfer and its header lines back to libcurl and forgets
    // what it received.
    void Release();
    // Lets libcurl work until the condition holds or the transfer ended.
    template <typename Done> void Drive(Done done);
    // Throws when the stop flag is set or the deadline has passed.
    void CheckStopAndDeadline();
    // Lets a paused transfer go on once its reader and the rate cap allow.
    void ResumeWhenAllowed();
    [[noreturn]] void ThrowTransferError(int code);

    CHttpConnection& m_connection;
    void* m_easy = nullptr;
    void* m_headerList = nullptr;
    std::string m_url; // of the hop being asked
    std::string m_headers;
    bool m_headersDone = false;
    bool m_finished = false;
    int m_result = 0;
    unsigned m_status = 0;
    unsigned m_lineStatus = 0; // of the status line of the response being received
    std::vector<char> m_pending;
    size_t m_pendingStart = 0;
    bool m_paused = false;
    bool m_failed = false;
    CHttpException m_error{0, ""};
    uint64_t m_expectAtMost = 0; // 0: unknown
    uint64_t m_deadlineMs = 0;   // of the time spent driving; 0: none
    uint64_t m_drivenMs = 0;
};

} // namespace nym
