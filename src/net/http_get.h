// The installer's only network operation: one HTTP(S) GET on WinHTTP that always ends.
//
// How every fetch ends by itself. WinHTTP runs in its synchronous mode on a helper
// thread of the fetch's own; the calling thread waits for it with a deadline and gives it
// up (never joins it) when the deadline passes:
//   - before the connection stands: kResolveTimeoutMs + kConnectTimeoutMs after the start,
//     or after the player's proxy was resolved when that came later (proxy_config.h);
//   - once it stands: kReceiveTimeoutMs after the last sign of life (the connection, the
//     request sent, the response headers, each body read), so a server that accepts and
//     says nothing, or stops after the status line, the headers or half the body, is cut;
//   - always: the progress floor of http_rules.h (a drip).
// Each of these has kDeadlineSlackMs on top for the thread switch (far under 5 s).
// Why a thread and not the platform's own time-outs: Wine 8 does not end the wait for the
// status line at the receive time-out, and closing the request handle from another thread
// does not wake a blocked call there either; a thread that is given up is the one way
// that holds on Windows and Wine alike. (WinHTTP's asynchronous mode would do as well on
// Windows, but its completion callbacks after a close are where Wine differs most.)
//
// The helper thread and the caller share one record through a reference count: the
// helper opens, uses and closes every WinHTTP handle itself; its body bytes and outcome go
// into the record under the record's lock. A caller that gives up marks the record
// abandoned under that lock and takes the body read so far; from then on the helper only
// closes its handles and lets go of its reference, whenever its blocked call returns
// (the server closes, or the platform's own time-out strikes). A late thread therefore
// touches only the record it owns a share of. Its handle is closed at once, so nothing
// waits for it: a process that returns from its entry point exits even while such a
// thread is still blocked in a socket.
//
// A body streams: the helper appends what it reads to a buffer the caller empties into its
// sink (HttpStream) as it waits, so receiving on the helper overlaps whatever the caller
// does with the bytes (hashing, writing), and the helper stops reading while the caller
// has more than a few MiB to take, so a body is never held whole. A cut body can be
// continued from where it stopped with a Range request (release_download.h decides when).
//
// Every fetch on a connection of its own: keep-alive is switched off for each request
// (WINHTTP_DISABLE_KEEP_ALIVE). Wine's WinHTTP pools connections per host across sessions,
// so a fresh session alone does not give a fresh connection, and a pooled one that the
// server closed while idle swallows the next request. Switching keep-alive off rather
// than retrying on a new connection keeps "one request, one try" plain: nothing is ever
// sent twice, and the cost (a new TCP and TLS handshake per file) is a few files a run.
//
// The player's proxy (proxy_config.h resolves it): the current user's Internet settings
// first (auto-detection, a configuration script, a fixed proxy with its bypass list), then
// WinHTTP's default configuration, then a direct connection; a proxy that does not take
// the connection hands the fetch to the next route at once, since nothing reached the
// server. Which configuration wins where:
//   - Windows 8.1 and later: the user's settings, as a browser uses them, and the machine's
//     `netsh winhttp` proxy for a user without any. WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
//     would read the same user settings there, but it is not used: it says nothing of which
//     proxy it took or whether it failed, so no fallback could be logged, and the one path
//     that runs on every platform is the one the tests exercise under Wine.
//   - Windows 7: the same order; AUTOMATIC_PROXY does not exist there at all.
//   - Wine: the user's settings come from the registry's DefaultConnectionSettings (Wine
//     reads no ProxyServer value), so for most players the default configuration wins,
//     and Wine fills it from the http_proxy variable. AUTOMATIC_PROXY under Wine 8 looks
//     at no proxy setting at all: that is why it went around the player's proxy.
// A proxy that asks for a sign-in (407) is offered the player's own Windows sign-in when it
// takes Negotiate or NTLM (WinHTTP's auto-logon policy, low for this request); one that
// still refuses fails the fetch with kProxySignIn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/file_sizes.h"
#include "common/handles.h"
#include "common/types.h"
#include "net/fetch_deadline.h"

struct UrlParts {
    WideString host;
    std::uint16_t port = 0;
    bool secure = false;
    WideString path;  // the URL path ("/" when empty) followed by its query and fragment
};

// Splits an absolute http(s) URL; false for another scheme, a malformed URL or a piece
// too long (host 256, path and extra information 1024 units each, NUL included).
bool CrackUrl(const WideString& url, UrlParts& parts);

// What a caller that shows progress hears of one fetch: the body bytes received so far
// and the length the server announced (0 when it announced none). report is called on
// the thread that called HttpGet, only while HttpGet runs, with received never going
// back; it must return quickly and must not fetch. stop, when given and set (from any
// thread), abandons the fetch as a passed deadline does, within kPollMs: kStopped.
struct FetchProgress {
    void (*report)(void* context, std::uint64_t received, std::uint64_t announced) = nullptr;
    void* context = nullptr;
    const std::atomic<bool>* stop = nullptr;
};

// Why a fetch failed, or why its body is not whole (kCutShort comes with a true result).
enum class FetchCause {
    kNone,          // a whole body with status 200
    kBadUrl,        // the URL could not be split; nothing was sent
    kCallFailed,    // a WinHTTP call failed: call and error say which and why
    kStatus,        // the final status was not 200: status
    kNoConnection,  // no connection within the resolve and connect time-outs
    kSilent,        // nothing arrived within the receive time-out
    kTooSlow,       // under the progress floor
    kOverCap,       // announced or sent more than kFileLimitBytes
    kCutShort,      // the body stopped after received of announced bytes (0: none announced)
    kProxySignIn,   // the proxy asked for a sign-in (407) the installer cannot give: status
    kStopped,       // the caller asked to stop (FetchProgress::stop)
    kRefused,       // the caller's sink refused the answer or a piece of the body
};

struct FetchFailure {
    FetchCause cause = FetchCause::kNone;
    const wchar_t* call = L"";   // kCallFailed: the WinHTTP function, e.g. L"WinHttpSendRequest"
    std::uint32_t error = 0;     // kCallFailed: its GetLastError code
    std::uint32_t status = 0;    // kStatus, kProxySignIn
    std::uint64_t received = 0;  // kCutShort
    std::uint64_t announced = 0;
    std::uint64_t limit = 0;  // kOverCap: the limit the body went past
};

// The cause in Dutch for a log line, e.g. "status 404", "WinHttpSendRequest gaf fout 12029
// (geen verbinding)", "afgebroken na 50 van 1000 aangekondigde bytes"; empty for kNone.
WideString FetchFailureText(const FetchFailure& failure);

// One GET that may continue a body cut off earlier, and what its caller allows.
struct StreamRequest {
    // More than 0: the body is wanted from this byte on ("Range: bytes=from-"); the
    // server answers 206 from there, or 200 with the whole body.
    std::uint64_t from = 0;
    // With from: "If-Range: <validator>", so that a file that changed on the server comes
    // back whole (200) instead of its tail. A strong ETag or a Last-Modified date.
    WideString validator;
    // The most body bytes the whole file may have (a 206 may bring this less from): an
    // announced length or a body beyond it fails the fetch, kOverCap.
    std::uint64_t limit = kFileLimitBytes;
    // The file's progress floor across its fetches (counted on from + received); the
    // fetch keeps one of its own when null.
    FloorWatch* floor = nullptr;
    // More than 0: only up to this byte, inclusive ("Range: bytes=from-last", also with a
    // from of 0); the server answers 206 for the piece, or 200 with the whole body.
    std::uint64_t last = 0;
    // The most body bytes the helper holds that the caller has not taken; a fetch of one
    // piece among several connections holds less than a file's single stream.
    std::size_t holdLimit = 4u << 20;
};

// What the answer's headers said, given to the sink before any body byte.
struct StreamAnswer {
    std::uint32_t status = 0;      // 200, or 206 for a request with from
    std::uint64_t announced = 0;   // Content-Length; 0 when none
    std::uint64_t rangeStart = 0;  // 206: the first byte Content-Range gives
    std::uint64_t rangeTotal = 0;  // 206: the total it gives; 0 when "*" or unreadable
    WideString validator;          // a strong ETag, else Last-Modified; empty when neither
};

// Where a streamed body goes, on the calling thread: begin (when given) judges the
// answer once, before any body byte; take gets the body in order, in pieces of any size.
// Either returning false ends the fetch at once: kRefused (the caller logs its own cause).
struct BodySink {
    bool (*begin)(void* context, const StreamAnswer& answer) = nullptr;
    bool (*take)(void* context, const std::uint8_t* data, std::size_t size) = nullptr;
    void* context = nullptr;
};

// GETs url as HttpFetch does, but hands the body to sink as it arrives instead of holding
// it: the helper thread receives while the calling thread takes (hashes and writes, say),
// and the helper holds at most a few MiB the caller has not taken yet. A status of 200,
// or 206 when request.from asks for a range, is an answer; every other status fails.
// True when the body was taken whole, or as far as it came (kCutShort: a failed read,
// fewer bytes than announced, silence after part of it); the caller may then continue it
// with from set to the bytes it took. False for every other outcome. The deadlines, the
// floor (request.floor when given) and the stop are HttpFetch's.
// closed, when given, receives an event that is set once the helper has closed its
// connection (empty when no helper ran). A fetch given up (a stop, a refusal, a deadline)
// returns at once, but its socket stays open until the helper's blocked call returns: a
// caller that keeps to a number of connections per server waits for this event before it
// opens another in its place.
bool HttpStream(const WideString& url, const StreamRequest& request, BodySink& sink,
                FetchFailure& failure, const FetchProgress* progress = nullptr,
                KernelHandle* closed = nullptr);

// GETs url with agent "Tolbex", the player's proxy (above), time-outs of 3/3/5/15 s, no extra
// headers and no kept-alive connection, and ends within the deadlines above. True only
// for a final status of 200; the body is then appended to body. A body that stops early
// (a failed read, fewer bytes than announced, silence after part of it) still gives true
// with what came, as the callers' hash and signature checks judge it; failure then says
// kCutShort. False (body unchanged) for every other outcome, and for a body over limit
// (kFileLimitBytes by default, common/file_sizes.h); failure says why.
// Redirects are followed, except from https to http. Any thread; the one state kept is
// the process's proxy resolution (proxy_config.h).
// progress, when given, hears of the body as it arrives, on the calling thread.
bool HttpFetch(const WideString& url, ByteBuffer& body, FetchFailure& failure,
               const FetchProgress* progress = nullptr, std::uint64_t limit = kFileLimitBytes);

// HttpFetch for a caller that needs no cause.
bool HttpGet(const WideString& url, ByteBuffer& body, const FetchProgress* progress = nullptr);
