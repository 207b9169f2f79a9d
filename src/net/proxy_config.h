// Which way a fetch goes out: through the player's proxy, or direct.
//
// The routes for a URL, in the order they are tried:
//   1. the current user's Internet settings (WinHttpGetIEProxyConfigForCurrentUser):
//      auto-detection (WPAD, through WinHttpGetProxyForUrl), then the configuration
//      script at its URL (the same call), then the fixed proxy with its bypass list;
//   2. WinHTTP's default configuration (WinHttpGetDefaultProxyConfiguration): what
//      `netsh winhttp set proxy` stored on Windows, the http_proxy variable under Wine;
//   3. a direct connection.
// A source that is not set adds no route; a script (or auto-detection's script) that
// answers DIRECT makes the direct route the last one tried.
//
// A source that fails (a script cannot be fetched or run, a proxy refuses or never takes
// the connection) is noted once and left out for the rest of the process: the next route
// serves from then on. Auto-detection that finds no script is the common case (the
// setting is on by default, under Wine too) and is left out without a note. The content
// is signed, so a direct connection risks nothing a proxy would have protected.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <vector>

#include "common/types.h"

// Where a route came from, in the order above.
enum class ProxySource {
    kAutoDetect,  // the user's settings: automatically detect settings
    kScript,      // the user's settings: a configuration script
    kUserProxy,   // the user's settings: a fixed proxy
    kDefault,     // WinHTTP's default configuration
    kDirect,      // no proxy
};

// One way out: a named proxy (its list as WinHTTP takes it, "host:port" or
// "http=host:port;https=host:port", and the bypass list) or, with proxy empty, direct.
struct ProxyRoute {
    ProxySource source = ProxySource::kDirect;
    WideString proxy;
    WideString bypass;
};

// The routes for url, first to try first, the sources that failed earlier in this process
// left out; never empty (direct is always last). The user's settings and the default
// configuration are read once per process, a script's or auto-detection's answer once per
// scheme, host and port. Notes a source that fails here (once). Any thread; it may take
// as long as fetching a script (its session has the fetch's time-outs).
std::vector<ProxyRoute> ProxyRoutesFor(const WideString& url);

// Opens a synchronous session with agent "Tolbex" that goes out by route; the first
// session through a source's proxy is noted.
HINTERNET OpenRouteSession(const ProxyRoute& route);

// The route's proxy did not take the connection (error: the WinHTTP code): its source is
// noted once and left out from now on. Nothing for a direct route.
void ProxyRouteFailed(const ProxyRoute& route, std::uint32_t error);

// Where the notes go: one line in Dutch for each, on whichever thread met the event; the
// sink must be safe on any thread. None until set (the network layer writes no log of
// its own); the installation sets the log's. Any thread, at any time.
using ProxyNoteSink = void (*)(const WideString& line);
void SetProxyNoteSink(ProxyNoteSink sink);

// The notes' name for a source, e.g. "standaardinstelling van WinHTTP".
const wchar_t* ProxySourceName(ProxySource source);
