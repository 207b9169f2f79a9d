// The player's proxy, resolved explicitly from the user's settings, WinHTTP's default
// configuration and a direct connection, in that order (the reasons are in http_get.h).
#include "net/proxy_config.h"

#include <atomic>
#include <map>
#include <string>
#include <mutex>
#include <utility>

#include "common/handles.h"
#include "net/http_get.h"
#include "net/http_rules.h"

namespace {

constexpr int kSourceCount = static_cast<int>(ProxySource::kDirect) + 1;

std::atomic<ProxyNoteSink> noteSink{nullptr};

void Note(const WideString& line) {
    if (const ProxyNoteSink sink = noteSink.load())
        sink(line);
}

// What the process knows: the settings, read once; which sources failed; what a script or
// auto-detection answered for each server ("http://host:port" and the source).
struct ProxyState {
    std::mutex lock;  // guards everything below
    bool read = false;
    bool autoDetect = false;
    WideString scriptUrl;
    WideString userProxy;
    WideString userBypass;
    WideString defaultProxy;
    WideString defaultBypass;
    bool failed[kSourceCount] = {};
    bool used[kSourceCount] = {};
    std::map<std::pair<WideString, int>, ProxyRoute> answers;
};

ProxyState& State() {
    static ProxyState state;
    return state;
}

// Takes a string WinHTTP allocated (GlobalAlloc) and frees it; empty for null.
WideString TakeGlobal(wchar_t* text) {
    if (text == nullptr)
        return {};
    WideString copy(text);
    GlobalFree(text);
    return copy;
}

// Both calls may fail (no settings stored at all): their sources then give nothing.
void ReadSettings(ProxyState& state) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
        state.autoDetect = user.fAutoDetect != FALSE;
        state.scriptUrl = TakeGlobal(user.lpszAutoConfigUrl);
        state.userProxy = TakeGlobal(user.lpszProxy);
        state.userBypass = TakeGlobal(user.lpszProxyBypass);
    }
    WINHTTP_PROXY_INFO fallback{};
    if (WinHttpGetDefaultProxyConfiguration(&fallback)) {
        WideString proxy = TakeGlobal(fallback.lpszProxy);
        WideString bypass = TakeGlobal(fallback.lpszProxyBypass);
        if (fallback.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
            state.defaultProxy = std::move(proxy);
            state.defaultBypass = std::move(bypass);
        }
    }
    state.read = true;
}

void SourceFailed(ProxyState& state, ProxySource source, const WideString& proxy, DWORD error) {
    bool& failed = state.failed[static_cast<int>(source)];
    if (failed)
        return;
    failed = true;
    // Most networks have no auto-detection script, and "detect settings" is on by default
    // (so too under Wine): finding none is no failure worth a line.
    if (source == ProxySource::kAutoDetect && error == ERROR_WINHTTP_AUTODETECTION_FAILED)
        return;
    if (proxy.empty()) {
        Note(WideString(L"Proxy-instelling ") + ProxySourceName(source) + L" mislukt (fout " +
             std::to_wstring(error) + L"): de volgende instelling wordt gebruikt");
    } else {
        Note(L"Proxy " + proxy + L" (" + ProxySourceName(source) + L") antwoordt niet (fout " +
             std::to_wstring(error) + L"): de volgende instelling wordt gebruikt");
    }
}

// The server a URL names, "http://host:port": what a script's answer is kept under.
WideString ServerKey(const WideString& url) {
    UrlParts parts;
    if (!CrackUrl(url, parts))
        return url;
    return (parts.secure ? L"https://" : L"http://") + parts.host + L":" +
           std::to_wstring(parts.port);
}

// Asks WinHTTP to find (auto-detection) or run (script) the configuration script for
// url. False when it could not; route is then unchanged.
bool AskScript(const WideString& url, const WideString& scriptUrl, ProxyRoute& route,
               DWORD& error) {
    const WideString agent = WidenBytes(kHttpAgent);
    WinHttpHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        error = GetLastError();
        return false;
    }
    WinHttpSetTimeouts(session.get(), kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                       kReceiveTimeoutMs);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (scriptUrl.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = scriptUrl.c_str();
    }
    // A script behind the same sign-in as the network: the player's own, as a browser does.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) {
        error = GetLastError();
        return false;
    }
    route.proxy = TakeGlobal(info.lpszProxy);
    route.bypass = TakeGlobal(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY)
        route.proxy.clear();
    return true;
}

// A script's or auto-detection's route for url, asked once per server; false when the
// source is not set or has failed (now or before).
bool ScriptRoute(ProxyState& state, ProxySource source, const WideString& url, ProxyRoute& route) {
    if (state.failed[static_cast<int>(source)])
        return false;
    const auto key = std::make_pair(ServerKey(url), static_cast<int>(source));
    const auto known = state.answers.find(key);
    if (known != state.answers.end()) {
        route = known->second;
        return true;
    }
    route = ProxyRoute{source, {}, {}};
    DWORD error = 0;
    if (!AskScript(url, source == ProxySource::kScript ? state.scriptUrl : WideString(), route,
                   error)) {
        SourceFailed(state, source, {}, error);
        return false;
    }
    state.answers[key] = route;
    return true;
}

void AddNamed(const ProxyState& state, ProxySource source, const WideString& proxy,
              const WideString& bypass, std::vector<ProxyRoute>& routes) {
    if (!proxy.empty() && !state.failed[static_cast<int>(source)])
        routes.push_back(ProxyRoute{source, proxy, bypass});
}

}  // namespace

void SetProxyNoteSink(ProxyNoteSink sink) {
    noteSink = sink;
}

const wchar_t* ProxySourceName(ProxySource source) {
    switch (source) {
        case ProxySource::kAutoDetect:
            return L"automatische detectie";
        case ProxySource::kScript:
            return L"configuratiescript";
        case ProxySource::kUserProxy:
            return L"proxy van de gebruiker";
        case ProxySource::kDefault:
            return L"standaardinstelling van WinHTTP";
        case ProxySource::kDirect:
            break;
    }
    return L"rechtstreeks";
}

std::vector<ProxyRoute> ProxyRoutesFor(const WideString& url) {
    ProxyState& state = State();
    // One resolution at a time: a script is fetched once, not by every fetch that starts
    // while it is on its way.
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.read)
        ReadSettings(state);
    std::vector<ProxyRoute> routes;
    ProxyRoute answer;
    if (state.autoDetect && ScriptRoute(state, ProxySource::kAutoDetect, url, answer))
        routes.push_back(answer);
    if (!state.scriptUrl.empty() && ScriptRoute(state, ProxySource::kScript, url, answer))
        routes.push_back(answer);
    AddNamed(state, ProxySource::kUserProxy, state.userProxy, state.userBypass, routes);
    AddNamed(state, ProxySource::kDefault, state.defaultProxy, state.defaultBypass, routes);
    // A script that answered DIRECT is the direct route: nothing after it is tried.
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].proxy.empty()) {
            routes.resize(i + 1);
            return routes;
        }
    }
    routes.push_back(ProxyRoute{});
    return routes;
}

HINTERNET OpenRouteSession(const ProxyRoute& route) {
    const WideString agent = WidenBytes(kHttpAgent);
    if (route.proxy.empty()) {
        return WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    }
    {
        ProxyState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        bool& used = state.used[static_cast<int>(route.source)];
        if (!used) {
            used = true;
            Note(L"Verbinding via proxy " + route.proxy + L" (" + ProxySourceName(route.source) +
                 L")");
        }
    }
    return WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, route.proxy.c_str(),
                       route.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : route.bypass.c_str(), 0);
}

void ProxyRouteFailed(const ProxyRoute& route, std::uint32_t error) {
    if (route.proxy.empty())
        return;
    ProxyState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    SourceFailed(state, route.source, route.proxy, error);
}
