// One GET on WinHTTP's synchronous calls, run on a helper thread that the caller waits for
// with deadlines and gives up when one passes (the design is in the header).
#include "net/http_get.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/file_sizes.h"
#include "common/handles.h"
#include "net/fetch_deadline.h"
#include "net/http_rules.h"
#include "net/proxy_config.h"

namespace {

constexpr DWORD kHostUnits = 256;  // buffer sizes for WinHttpCrackUrl, NUL included
constexpr DWORD kPathUnits = 1024;
constexpr DWORD kPollMs = 100;           // how often the caller looks at the helper
constexpr DWORD kChunkBytes = 1u << 20;  // the most one read takes in

// The one thing the caller and its helper thread share, kept alive by both (shared_ptr):
// whichever lets go last frees it, so a helper given up may still finish safely.
struct FetchRecord {
    WideString url;
    UrlParts parts;
    StreamRequest request;
    KernelHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    KernelHandle arrived{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // headers or bytes
    std::atomic<FetchStage> stage{FetchStage::kConnecting};
    std::atomic<ULONGLONG> lastSign{GetTickCount64()};  // the last sign of life, ms
    // Where the connect deadline counts from: the fetch's start, moved on by the helper
    // once the proxy is resolved (auto-detection or a script may take seconds once a
    // process, which must not eat the connection's own time).
    std::atomic<ULONGLONG> connectStart{GetTickCount64()};
    std::atomic<std::uint64_t> received{0};  // body bytes of this answer
    std::atomic<std::uint64_t> announced{0};

    std::mutex lock;                // guards the members below
    std::condition_variable taken;  // the caller took the pending bytes, or gave up
    bool abandoned = false;
    bool fetched = false;
    bool answered = false;
    StreamAnswer answer;
    ByteBuffer pending;  // body bytes the caller has not taken yet
    FetchFailure failure;
};

void NoteSign(FetchRecord& record) {
    record.lastSign = GetTickCount64();
}

bool CallFailed(FetchFailure& failure, const wchar_t* call) {
    failure.cause = FetchCause::kCallFailed;
    failure.call = call;
    failure.error = GetLastError();
    return false;
}

// The final status as a number; 0 when the query fails, which then counts as "not 200".
DWORD StatusCode(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    return status;
}

// The announced Content-Length, read as text so that a value beyond 32 bits is seen as
// such (the numeric query form is a DWORD). 0 when there is none (chunked, or a body that
// ends with the connection).
std::uint64_t AnnouncedLength(HINTERNET request) {
    wchar_t text[32] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX)) {
        return 0;
    }
    return std::wcstoull(text, nullptr, 10);
}

// The connection standing is the end of the first stage. Called on the helper thread,
// inside WinHttpSendRequest, with the record as the request's context value.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void*, DWORD) {
    auto* record = reinterpret_cast<FetchRecord*>(context);
    if (record == nullptr || status != WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER)
        return;
    record->stage = FetchStage::kConnected;
    NoteSign(*record);
}

// A header as text; empty when the answer has none.
WideString HeaderText(HINTERNET request, DWORD query) {
    wchar_t text[256] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    return text;
}

// "bytes 100-999/1000": start 100, total 1000. A total of "*" or anything unreadable
// leaves total 0, which no resume accepts.
void ReadContentRange(const WideString& text, std::uint64_t& start, std::uint64_t& total) {
    start = total = 0;
    const WideString unit = L"bytes ";
    if (text.compare(0, unit.size(), unit) != 0)
        return;
    wchar_t* end = nullptr;
    start = std::wcstoull(text.c_str() + unit.size(), &end, 10);
    const std::size_t slash = text.find(L'/');
    if (slash != WideString::npos && slash + 1 < text.size() && text[slash + 1] != L'*')
        total = std::wcstoull(text.c_str() + slash + 1, nullptr, 10);
}

// The validator a later If-Range may send: a strong ETag, else the Last-Modified date.
// A weak ETag (W/"...") is no validator for a range.
WideString Validator(HINTERNET request) {
    const WideString tag = HeaderText(request, WINHTTP_QUERY_ETAG);
    if (!tag.empty() && tag.compare(0, 2, L"W/") != 0)
        return tag;
    return HeaderText(request, WINHTTP_QUERY_LAST_MODIFIED);
}

// The answer's headers into the record, for the caller to judge before any body byte.
void TellAnswer(FetchRecord& record, HINTERNET request, DWORD status, std::uint64_t announced) {
    StreamAnswer answer;
    answer.status = status;
    answer.announced = announced;
    if (status == 206)
        ReadContentRange(HeaderText(request, WINHTTP_QUERY_CONTENT_RANGE), answer.rangeStart,
                         answer.rangeTotal);
    answer.validator = Validator(request);
    {
        std::lock_guard<std::mutex> hold(record.lock);
        record.answer = answer;
        record.answered = true;
    }
    SetEvent(record.arrived.get());
}

// Hands one read to the caller, waiting while it has more than the request's holdLimit to
// take, so a slow disk or hash never makes the body pile up in memory.
// False when the reading should stop (given up, or over the limit).
bool TakeChunk(FetchRecord& record, const std::uint8_t* data, DWORD count, std::uint64_t limit) {
    std::unique_lock<std::mutex> hold(record.lock);
    record.taken.wait(
        hold, [&] { return record.abandoned || record.pending.size() < record.request.holdLimit; });
    if (record.abandoned)
        return false;
    if (record.received + std::uint64_t{count} > limit) {
        record.failure.cause = FetchCause::kOverCap;
        return false;
    }
    record.pending.insert(record.pending.end(), data, data + count);
    record.received += count;
    hold.unlock();
    SetEvent(record.arrived.get());
    return true;
}

// The body, read as the platform reads it: a failed availability query or read stops
// reading and keeps what came so far; fewer bytes than announced count as cut short.
// False only over the limit or when given up. limit is what this answer may bring: the
// request's whole limit, less where a 206 starts.
bool ReadBody(HINTERNET request, FetchRecord& record, std::uint64_t announced, std::uint64_t limit,
              FetchFailure& failure) {
    if (announced > limit) {
        failure.cause = FetchCause::kOverCap;
        failure.limit = record.request.limit;
        return false;
    }
    ByteBuffer chunk;
    DWORD available = 0;
    bool whole = true;
    for (;;) {
        if (!WinHttpQueryDataAvailable(request, &available)) {
            whole = false;
            break;
        }
        if (available == 0)
            break;
        chunk.resize(available < kChunkBytes ? available : kChunkBytes);
        DWORD read = 0;
        if (!WinHttpReadData(request, chunk.data(), static_cast<DWORD>(chunk.size()), &read) ||
            read == 0) {
            whole = false;
            break;
        }
        NoteSign(record);
        if (!TakeChunk(record, chunk.data(), read, limit)) {
            std::lock_guard<std::mutex> hold(record.lock);
            if (record.failure.cause == FetchCause::kOverCap) {
                failure.cause = FetchCause::kOverCap;
                failure.limit = record.request.limit;
            }
            return false;
        }
    }
    const std::uint64_t received = record.received;
    if (!whole || (announced > 0 && received < announced)) {
        failure.cause = FetchCause::kCutShort;
        failure.received = received;
        failure.announced = announced;
    }
    return true;
}

// The schemes a proxy that asks for a sign-in takes (WINHTTP_AUTH_SCHEME_*), read from the
// request's last answer; 0 when that answer is no proxy's challenge.
DWORD ProxySchemes(HINTERNET request) {
    DWORD schemes = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!WinHttpQueryAuthSchemes(request, &schemes, &first, &target) ||
        target != WINHTTP_AUTH_TARGET_PROXY) {
        return 0;
    }
    return schemes;
}

// Answers a proxy's 407 with the player's own Windows sign-in when the proxy takes one
// (Negotiate first, else NTLM): null credentials are the logged-on user's, which the
// auto-logon policy set on the request allows. False for a proxy that asks for anything
// else (Basic, Digest), whose password the installer does not have.
bool OfferWindowsSignIn(HINTERNET request) {
    const DWORD schemes = ProxySchemes(request);
    DWORD scheme = 0;
    if (schemes & WINHTTP_AUTH_SCHEME_NEGOTIATE)
        scheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
    else if (schemes & WINHTTP_AUTH_SCHEME_NTLM)
        scheme = WINHTTP_AUTH_SCHEME_NTLM;
    else
        return false;
    return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                 nullptr) != FALSE;
}

// Sends the request (headers: the extra ones, or empty) and takes the answer's status. A
// proxy that asks for a sign-in is offered the player's own once; the request then goes
// to the proxy again, which is no second try at the server: it never reached it. False,
// failure set, when the send or the receive fails or the proxy still asks (kProxySignIn).
bool SendSigningIn(HINTERNET request, FetchRecord& record, const WideString& headers, DWORD& status,
                   FetchFailure& failure) {
    // Lets WinHTTP answer with the logged-on user's credentials wherever they are offered;
    // the installer offers them only to a proxy that asks (OfferWindowsSignIn), as a
    // browser does. A server's 401 stays a status like any other.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&record);
    for (bool signInOffered = false;; signInOffered = true) {
        if (WinHttpSendRequest(request,
                               headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                               headers.empty() ? 0 : static_cast<DWORD>(-1L),
                               WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
            record.stage = FetchStage::kConnected;
            NoteSign(record);
            if (!WinHttpReceiveResponse(request, nullptr))
                return CallFailed(failure, L"WinHttpReceiveResponse");
            NoteSign(record);
            status = StatusCode(request);
            if (status != HTTP_STATUS_PROXY_AUTH_REQ)
                return true;
        } else {
            // Wine fails the send of an https request whose tunnel (CONNECT) the proxy
            // answered with 407, as a TLS error; the proxy's challenge is all that shows it.
            const DWORD error = GetLastError();
            if (ProxySchemes(request) == 0) {
                SetLastError(error);
                return CallFailed(failure, L"WinHttpSendRequest");
            }
        }
        if (signInOffered || !OfferWindowsSignIn(request)) {
            failure.cause = FetchCause::kProxySignIn;
            failure.status = HTTP_STATUS_PROXY_AUTH_REQ;
            return false;
        }
    }
}

// "Range: bytes=N-" and, with a validator, "If-Range: <validator>", for a resume.
WideString RangeHeaders(const StreamRequest& request) {
    if (request.from == 0 && request.last == 0)
        return {};
    WideString headers = L"Range: bytes=" + std::to_wstring(request.from) + L"-" +
                         (request.last > 0 ? std::to_wstring(request.last) : WideString()) +
                         L"\r\n";
    if (!request.validator.empty())
        headers += L"If-Range: " + request.validator + L"\r\n";
    return headers;
}

// The request's own part: no kept-alive connection, send (with a range for a resume),
// take the response, insist on 200 (or 206 for a range), tell the caller the headers,
// read the body.
bool Exchange(HINTERNET request, FetchRecord& record, FetchFailure& failure) {
    DWORD noKeepAlive = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noKeepAlive, sizeof noKeepAlive);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&record);
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    DWORD status = 0;
    if (!SendSigningIn(request, record, RangeHeaders(record.request), status, failure))
        return false;
    const bool ranged = status == 206 && (record.request.from > 0 || record.request.last > 0);
    if (status != 200 && !ranged) {
        failure.cause = FetchCause::kStatus;
        failure.status = status;
        return false;
    }
    const std::uint64_t announced = AnnouncedLength(request);
    record.announced = announced;
    TellAnswer(record, request, status, announced);
    record.stage = FetchStage::kBody;
    const std::uint64_t limit = record.request.limit;
    const std::uint64_t from = ranged ? record.request.from : 0;
    return ReadBody(request, record, announced, from < limit ? limit - from : 0, failure);
}

// One try of the fetch along route; every handle is opened and closed here.
bool FetchAlong(const ProxyRoute& route, FetchRecord& record, FetchFailure& failure) {
    WinHttpHandle session(OpenRouteSession(route));
    if (!session)
        return CallFailed(failure, L"WinHttpOpen");
    WinHttpSetTimeouts(session.get(), kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                       kReceiveTimeoutMs);
    WinHttpSetStatusCallback(session.get(), OnStatus, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
    const UrlParts& parts = record.parts;
    WinHttpHandle connection(WinHttpConnect(session.get(), parts.host.c_str(), parts.port, 0));
    if (!connection)
        return CallFailed(failure, L"WinHttpConnect");
    WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", parts.path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             parts.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request)
        return CallFailed(failure, L"WinHttpOpenRequest");
    // Handles close in reverse order of declaration: request, connection, session.
    return Exchange(request.get(), record, failure);
}

// A proxy that never took the connection: nothing reached the server, so the next route
// may send the same request without sending anything twice.
bool ProxyMissed(const ProxyRoute& route, const FetchRecord& record, const FetchFailure& failure) {
    if (route.proxy.empty() || failure.cause != FetchCause::kCallFailed ||
        record.stage != FetchStage::kConnecting) {
        return false;
    }
    switch (failure.error) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_TIMEOUT:
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case WSAECONNREFUSED:  // Wine may hand on the socket's own code
            return true;
        default:
            return false;
    }
}

// The whole fetch on the helper thread: along the first route, and along the next while
// a route's proxy does not take the connection.
bool Fetch(FetchRecord& record, FetchFailure& failure) {
    const std::vector<ProxyRoute> routes = ProxyRoutesFor(record.url);
    record.connectStart = GetTickCount64();
    NoteSign(record);
    for (std::size_t i = 0;; ++i) {
        failure = FetchFailure{};
        const bool fetched = FetchAlong(routes[i], record, failure);
        if (fetched || i + 1 == routes.size() || !ProxyMissed(routes[i], record, failure))
            return fetched;
        ProxyRouteFailed(routes[i], failure.error);
        std::lock_guard<std::mutex> hold(record.lock);
        if (record.abandoned)
            return false;
    }
}

// The helper thread: owns one reference to the record, given as a heap-held shared_ptr.
// Nothing may end the process from here: a failed allocation fails the fetch.
DWORD WINAPI FetchThread(void* parameter) {
    const std::unique_ptr<std::shared_ptr<FetchRecord>> share(
        static_cast<std::shared_ptr<FetchRecord>*>(parameter));
    FetchRecord& record = **share;
    FetchFailure failure;
    bool fetched = false;
    try {
        fetched = Fetch(record, failure);
    } catch (const std::bad_alloc&) {
        failure = FetchFailure{};
        failure.cause = FetchCause::kCallFailed;
        failure.call = L"operator new";
        failure.error = ERROR_NOT_ENOUGH_MEMORY;
    }
    {
        std::lock_guard<std::mutex> hold(record.lock);
        if (!record.abandoned) {
            record.fetched = fetched;
            record.failure = failure;
        }
    }
    SetEvent(record.done.get());
    return 0;
}

// Starts the helper with its own share of the record; its handle is closed at once, so
// nothing ever waits for it.
bool StartHelper(const std::shared_ptr<FetchRecord>& record) {
    auto* share = new std::shared_ptr<FetchRecord>(record);
    KernelHandle thread(CreateThread(nullptr, 0, FetchThread, share, 0, nullptr));
    if (!thread) {
        delete share;
        return false;
    }
    return true;
}

FetchCause CauseOf(FetchDeadline deadline) {
    switch (deadline) {
        case FetchDeadline::kNoConnection:
            return FetchCause::kNoConnection;
        case FetchDeadline::kSilent:
            return FetchCause::kSilent;
        case FetchDeadline::kSilentInBody:
            return FetchCause::kCutShort;
        case FetchDeadline::kTooSlow:
            return FetchCause::kTooSlow;
        case FetchDeadline::kNone:
            break;
    }
    return FetchCause::kNone;
}

// The caller's side of one fetch: it takes what the helper received and hands it to the
// sink on this thread, while the helper goes on receiving.
class StreamWaiter {
  public:
    StreamWaiter(FetchRecord& record, ULONGLONG start, BodySink& sink,
                 const FetchProgress* progress)
        : record_(record),
          sink_(sink),
          progress_(progress),
          ownFloor_(start),
          floor_(record.request.floor ? *record.request.floor : ownFloor_) {}

    // Waits until the helper is done or a deadline passes; the fetch's result.
    bool Await(FetchFailure& failure) {
        for (;;) {
            const HANDLE events[] = {record_.done.get(), record_.arrived.get()};
            WaitForMultipleObjects(2, events, FALSE, kPollMs);
            const bool done = WaitForSingleObject(record_.done.get(), 0) == WAIT_OBJECT_0;
            if (!Deliver()) {
                Abandon();
                return GiveUp(FetchCause::kRefused, failure);
            }
            Report();
            if (done) {
                std::lock_guard<std::mutex> hold(record_.lock);
                if (record_.pending.empty()) {
                    failure = record_.failure;
                    return record_.fetched;
                }
                continue;  // bytes that came with the end: deliver them first
            }
            const FetchCause passed = Stopped() ? FetchCause::kStopped : Deadline();
            if (passed != FetchCause::kNone && Abandon())
                return GiveUp(passed, failure);
        }
    }

  private:
    // Hands the answer (once) and the pending bytes to the sink. False when it refuses.
    bool Deliver() {
        bool tell = false;
        StreamAnswer answer;
        {
            std::lock_guard<std::mutex> hold(record_.lock);
            if (record_.answered && !begun_) {
                tell = begun_ = true;
                answer = record_.answer;
            }
            taking_.swap(record_.pending);
        }
        record_.taken.notify_all();
        // A helper that waited for room showed no silence of the server's.
        if (!taking_.empty())
            NoteSign(record_);
        if (tell && sink_.begin && !sink_.begin(sink_.context, answer))
            return false;
        const bool ok =
            taking_.empty() || sink_.take(sink_.context, taking_.data(), taking_.size());
        taking_.clear();
        return ok;
    }

    void Report() {
        const std::uint64_t received = record_.received;
        if (progress_ && progress_->report && received > reported_) {
            reported_ = received;
            progress_->report(progress_->context, received, record_.announced);
        }
    }

    bool Stopped() const { return progress_ && progress_->stop && progress_->stop->load(); }

    FetchCause Deadline() {
        // The last sign first, the clock after it: the helper stamps its signs with the
        // same clock, so now is never behind lastSign.
        const ULONGLONG lastSign = record_.lastSign;
        const ULONGLONG now = GetTickCount64();
        return CauseOf(PassedDeadline(record_.stage, record_.connectStart, lastSign, now,
                                      record_.request.from + record_.received, floor_));
    }

    // Gives the helper up, unless it finished just now (false: the loop then takes its
    // own outcome). From now on it only closes its handles.
    bool Abandon() {
        {
            std::lock_guard<std::mutex> hold(record_.lock);
            if (WaitForSingleObject(record_.done.get(), 0) == WAIT_OBJECT_0)
                return false;
            record_.abandoned = true;
            taking_.swap(record_.pending);
            // The record lives on until the helper's blocked call returns, which may take
            // as long as the server likes: it must not keep a buffer of megabytes meanwhile
            // (many stalls in a row would add up).
            ByteBuffer().swap(record_.pending);
        }
        record_.taken.notify_all();
        return true;
    }

    // The result of a fetch given up for cause. Silence in the body keeps what came (the
    // bytes not yet taken go to the sink), as a failed read would; every other cause fails.
    bool GiveUp(FetchCause cause, FetchFailure& failure) {
        failure = FetchFailure{};
        failure.cause = cause;
        if (cause != FetchCause::kCutShort) {
            taking_.clear();
            return false;
        }
        failure.received = record_.received;
        failure.announced = record_.announced;
        const bool taken =
            taking_.empty() || sink_.take(sink_.context, taking_.data(), taking_.size());
        taking_.clear();
        if (!taken)
            failure = FetchFailure{FetchCause::kRefused};
        return taken;
    }

    FetchRecord& record_;
    BodySink& sink_;
    const FetchProgress* progress_;
    FloorWatch ownFloor_;
    FloorWatch& floor_;
    ByteBuffer taking_;
    bool begun_ = false;
    std::uint64_t reported_ = 0;
};

// The in-memory sink of HttpFetch: appends to a buffer of its own.
bool AppendTo(void* context, const std::uint8_t* data, std::size_t size) {
    auto& body = *static_cast<ByteBuffer*>(context);
    body.insert(body.end(), data, data + size);
    return true;
}

WideString Number(std::uint64_t value) {
    return std::to_wstring(value);
}

// The names of the errors a player's log will show most.
const wchar_t* ErrorName(std::uint32_t error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
            return L" (time-out)";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return L" (servernaam onbekend)";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return L" (geen verbinding)";
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case WSAECONNRESET:  // Wine hands on the socket's own code
            return L" (verbinding verbroken)";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return L" (certificaat geweigerd)";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return L" (TLS-verbinding mislukt)";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return L" (omleiding geweigerd)";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return L" (ongeldig antwoord)";
        default:
            return L"";
    }
}

}  // namespace

bool CrackUrl(const WideString& url, UrlParts& parts) {
    wchar_t host[kHostUnits] = {};
    wchar_t path[kPathUnits] = {};
    wchar_t extra[kPathUnits] = {};
    URL_COMPONENTS components{};
    components.dwStructSize = sizeof components;
    components.lpszHostName = host;
    components.dwHostNameLength = kHostUnits;
    components.lpszUrlPath = path;
    components.dwUrlPathLength = kPathUnits;
    components.lpszExtraInfo = extra;
    components.dwExtraInfoLength = kPathUnits;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &components))
        return false;
    parts.host = host;
    parts.port = components.nPort;
    parts.secure = components.nScheme == INTERNET_SCHEME_HTTPS;
    parts.path = path[0] != L'\0' ? path : L"/";
    parts.path += extra;
    return true;
}

WideString FetchFailureText(const FetchFailure& failure) {
    switch (failure.cause) {
        case FetchCause::kNone:
            return {};
        case FetchCause::kBadUrl:
            return L"ongeldige URL";
        case FetchCause::kCallFailed:
            return WideString(failure.call) + L" gaf fout " + Number(failure.error) +
                   ErrorName(failure.error);
        case FetchCause::kStatus:
            return L"status " + Number(failure.status);
        case FetchCause::kNoConnection:
            return L"geen verbinding binnen " +
                   Number((kResolveTimeoutMs + kConnectTimeoutMs) / 1000) + L" s";
        case FetchCause::kSilent:
            return L"geen antwoord binnen " + Number(kReceiveTimeoutMs / 1000) + L" s";
        case FetchCause::kTooSlow:
            return L"te traag: minder dan " + Number(kFloorBytes) + L" bytes in " +
                   Number(kFloorSeconds) + L" s";
        case FetchCause::kOverCap:
            return L"groter dan " + Number(failure.limit ? failure.limit : kFileLimitBytes) +
                   L" bytes";
        case FetchCause::kCutShort:
            if (failure.announced == 0)
                return L"afgebroken na " + Number(failure.received) + L" bytes";
            return L"afgebroken na " + Number(failure.received) + L" van " +
                   Number(failure.announced) + L" aangekondigde bytes";
        case FetchCause::kProxySignIn:
            return L"proxy vraagt om aanmelding (" + Number(failure.status) + L")";
        case FetchCause::kStopped:
            return L"gestopt";
        case FetchCause::kRefused:
            return L"geweigerd";
    }
    return {};
}

bool HttpStream(const WideString& url, const StreamRequest& request, BodySink& sink,
                FetchFailure& failure, const FetchProgress* progress, KernelHandle* closed) {
    failure = FetchFailure{};
    auto record = std::make_shared<FetchRecord>();
    record->url = url;
    if (!CrackUrl(url, record->parts)) {
        failure.cause = FetchCause::kBadUrl;
        return false;
    }
    if (!record->done || !record->arrived)
        return CallFailed(failure, L"CreateEventW");
    record->request = request;
    record->pending.reserve(request.holdLimit + kChunkBytes);
    const ULONGLONG start = GetTickCount64();
    record->lastSign = start;
    record->connectStart = start;
    if (!StartHelper(record))
        return CallFailed(failure, L"CreateThread");
    if (closed) {
        // The helper sets done after its handles closed (they close as FetchAlong returns).
        HANDLE copy = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), record->done.get(), GetCurrentProcess(), &copy, 0,
                            FALSE, DUPLICATE_SAME_ACCESS)) {
            closed->reset(copy);
        }
    }
    StreamWaiter waiter(*record, start, sink, progress);
    return waiter.Await(failure);
}

bool HttpFetch(const WideString& url, ByteBuffer& body, FetchFailure& failure,
               const FetchProgress* progress, std::uint64_t limit) {
    // The body goes to a buffer of its own first, so a false result leaves body as it was.
    ByteBuffer received;
    BodySink sink{nullptr, AppendTo, &received};
    StreamRequest request;
    request.limit = limit;
    if (!HttpStream(url, request, sink, failure, progress))
        return false;
    if (body.empty())
        body.swap(received);
    else
        body.insert(body.end(), received.begin(), received.end());
    return true;
}

bool HttpGet(const WideString& url, ByteBuffer& body, const FetchProgress* progress) {
    FetchFailure failure;
    return HttpFetch(url, body, failure, progress);
}
