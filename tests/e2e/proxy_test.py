"""The player's proxy through the real exe under Wine, against tinyproxy on loopback and
nginx on the demo deployment's ports: http_proxy (WinHTTP's default configuration under
Wine) carries every request and the release installs; a proxy that wants a password is
named in the log (407) and in the window's failure box; a proxy that is down is logged
once and the installation goes on direct; a configuration script from the user's settings
(in a prefix of the test's own, since it is a registry value every Wine program of the
prefix would read) routes through the proxy it names, and one that cannot be fetched is
logged once and passed over."""
import hashlib
import re
import shutil
import struct
import tempfile
import unittest
from pathlib import Path

from harness import Build, win_path
from own_wineserver import OwnWineServer
from proxy import Tinyproxy, dead_proxy_url
from releases import demo_site
from servers import HostileServer, Nginx, reply, trust_test_ca
from test_mode import expected_report, run_test_mode
from window_support import WindowCase, box_text, inspect

FIRST = "https://localhost:39705"
SECOND = "http://localhost:39706"
MANIFEST = "/update/manifest.json"
DEFAULT = "standaardinstelling van WinHTTP"
SIGN_IN_LINE = "Ophalen van {}/update/manifest.json mislukt: proxy vraagt om aanmelding (407)"
PROXY_BOX = ("Het netwerk gaat via een proxy die om een aanmelding vraagt die de installatie "
             "niet kan geven. Vraag de beheerder van het netwerk om toegang en probeer het "
             "opnieuw.\\n\\nThe network's proxy asks for a sign-in the installer cannot give. "
             "Ask the network's administrator for access, then try again.")
# What one installation from the first server asks: the manifest, its signature and the
# demo release's three files.
REQUESTS = 5
# Beside it, the second server's signed manifest is asked for, so that it may serve pieces.
PARTNER = [f"GET {SECOND}/update/manifest.json HTTP/1.1",
           f"GET {SECOND}/update/manifest.sig HTTP/1.1"]
CONNECTIONS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


def proxy_lines(lines):
    return [line for line in lines if "roxy" in line]


def release_requests(asked):
    """What the proxy carried of one installation, in a fixed order: every request came
    through it, the first server's through a tunnel each (no keep-alive) and the second
    server's as plain GETs; each small file is one request, from either server."""
    tunnels = [line for line in asked if line == "CONNECT localhost:39705 HTTP/1.1"]
    plain = sorted(line for line in asked if line.startswith(f"GET {SECOND}/update/"))
    return len(tunnels) + len(plain) == len(asked), len(asked), [p for p in PARTNER if p in plain]


def user_settings(script="", proxy=""):
    """The user's settings as Windows stores them (DefaultConnectionSettings), as hex for
    reg.exe: version, counter, flags (1 direct, 2 a fixed proxy, 4 a configuration
    script), the proxy, an empty bypass list and the script's URL, each with its length."""
    flags = 1 | (2 if proxy else 0) | (4 if script else 0)
    blob = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy, "", script):
        blob += struct.pack("<I", len(text)) + text.encode()
    return (blob + bytes(32)).hex()


class ReleaseCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = Build()
        trust_test_ca(cls.build)
        cls.work = Path(tempfile.mkdtemp(prefix="tolbex-proxy-"))
        cls.files, cls.site = demo_site(cls.work, cls.build)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def install(self, env=None, build=None):
        """(report bytes or None, log lines) of the test mode into a fresh folder."""
        folder = Path(tempfile.mkdtemp(prefix="run-", dir=self.work))
        extra = {"TOLBEX_FAKE_LAUNCHER_RECORD": win_path(self.work / "launcher.txt")}
        extra.update(env or {})
        _, lines = run_test_mode(folder, build or self.build, env=extra)
        report = folder / "installer.txt"
        self.folder = folder
        return (report.read_bytes() if report.exists() else None), lines

    def assert_installed(self, report):
        self.assertEqual(report, expected_report(self.folder))
        expected = {n: hashlib.sha256(d).hexdigest() for n, d in self.files.items()}
        got = {p.name: hashlib.sha256(p.read_bytes()).hexdigest()
               for p in (self.folder / "Tolbex").iterdir() if p.name in expected}
        self.assertEqual(got, expected)


class HttpProxy(ReleaseCase):
    def test_a_working_proxy_carries_every_request_and_the_release_installs(self):
        with Nginx.demo(self.site) as nginx, Tinyproxy() as proxy:
            report, lines = self.install({"http_proxy": proxy.url})
            served = nginx.access_log().splitlines()
            asked = proxy.requests()
        self.assert_installed(report)
        self.assertEqual(proxy_lines(lines), [f"Verbinding via proxy {proxy.address} ({DEFAULT})"])
        # The run's requests: the manifest, its signature and each file, once each, and the
        # second server's manifest and signature; nothing went around the proxy. (Counted at
        # the proxy: the demo ports' nginx may also serve another run of the machine.)
        self.assertGreaterEqual(len(served), REQUESTS)
        self.assertEqual(release_requests(asked), (True, REQUESTS + len(PARTNER), PARTNER), asked)

    def test_a_proxy_that_wants_a_password_is_named_and_nothing_reaches_the_servers(self):
        with Nginx.demo(self.site) as nginx, Tinyproxy(basic_auth=("speler", "geheim")) as proxy:
            report, lines = self.install({"http_proxy": proxy.url})
            served = nginx.access_log()
            asked = proxy.requests()
        # The test mode's report is the one of any failed installation.
        self.assertEqual(report, expected_report(self.folder, gelukt="0"))
        for server in (FIRST, SECOND):
            self.assertIn(SIGN_IN_LINE.format(server), lines)
            self.assertIn(f"Geen updateserver bereikbaar ({server})", lines)
        self.assertEqual(served, "")
        # Basic is never answered: one try of each manifest, through the https tunnel and
        # as a plain GET.
        self.assertEqual(asked, ["CONNECT localhost:39705 HTTP/1.1",
                                 f"GET {SECOND}{MANIFEST} HTTP/1.1"])

    def test_a_proxy_that_is_down_is_logged_once_and_the_release_comes_direct(self):
        # A port where nothing listens (refused), and a name no resolver knows.
        for dead in (dead_proxy_url(), "http://tolbex-proxy.invalid:3128"):
            address = dead[len("http://"):]
            with self.subTest(proxy=dead), Nginx.demo(self.site) as nginx:
                report, lines = self.install({"http_proxy": dead})
                served = nginx.access_log().splitlines()
                self.assert_installed(report)
                self.assertEqual([re.sub(r"fout \d+", "fout N", line) for line in proxy_lines(lines)],
                                 [f"Verbinding via proxy {address} ({DEFAULT})",
                                  f"Proxy {address} ({DEFAULT}) antwoordt niet (fout N): "
                                  "de volgende instelling wordt gebruikt"])
                self.assertGreaterEqual(len(served), REQUESTS)


class UserSettings(ReleaseCase):
    """The user's settings, in a prefix of the test's own: a configuration script, which
    Wine's WinHttpGetProxyForUrl fetches and runs, or a fixed proxy. Each row: what the
    script's server answers, the proxy the script names (tinyproxy, or a port where
    nothing listens; None: no script, tinyproxy as the fixed proxy), http_proxy, the run's
    proxy lines, and whether tinyproxy carried the run."""

    def test_the_users_settings_come_first_and_each_failure_falls_to_the_next_source(self):
        scratch = Path(tempfile.mkdtemp(prefix="prefix-", dir=self.work))
        build = Build()
        server = OwnWineServer(build, scratch)
        server.start()
        dead = dead_proxy_url()[len("http://"):]
        try:
            with Nginx.demo(self.site) as nginx, Tinyproxy() as proxy:
                live = proxy.address
                rows = [
                    (200, live, {}, [f"Verbinding via proxy {live} (configuratiescript)"], True),
                    (200, dead, {"http_proxy": proxy.url},
                     [f"Verbinding via proxy {dead} (configuratiescript)",
                      f"Proxy {dead} (configuratiescript) antwoordt niet (fout N): "
                      "de volgende instelling wordt gebruikt",
                      f"Verbinding via proxy {live} ({DEFAULT})"], True),
                    (404, live, {},
                     ["Proxy-instelling configuratiescript mislukt (fout N): "
                      "de volgende instelling wordt gebruikt"], False),
                    # The user's own proxy comes before http_proxy's, which is never tried.
                    (200, None, {"http_proxy": f"http://{dead}"},
                     [f"Verbinding via proxy {live} (proxy van de gebruiker)"], True),
                ]
                for status, named, env, expected, through in rows:
                    script = (f"function FindProxyForURL(url, host) {{ return 'PROXY {named}'; }}"
                              .encode())
                    with self.subTest(status=status, named=named, env=env), HostileServer(
                            {"/tolbex.pac": reply(status, script)}) as host:
                        before = (len(proxy.requests()), len(nginx.access_log().splitlines()))
                        settings = (user_settings(script=host.url("/tolbex.pac")) if named
                                    else user_settings(proxy=live))
                        # Through the test's own server: a persistent wineserver's helpers
                        # would hold a pipe of reg.exe's open.
                        code, _ = server.run(["reg", "add", CONNECTIONS, "/v",
                                              "DefaultConnectionSettings", "/t", "REG_BINARY",
                                              "/d", settings, "/f"])
                        self.assertEqual(code, 0)
                        report, lines = self.install(env, build=build)
                        asked = proxy.requests()[before[0]:]
                        served = nginx.access_log().splitlines()[before[1]:]
                        self.assert_installed(report)
                        self.assertEqual(any("/tolbex.pac" in r.line for r in host.requests),
                                         named is not None)
                        self.assertEqual([re.sub(r"fout \d+", "fout N", line)
                                          for line in proxy_lines(lines)], expected)
                        self.assertGreaterEqual(len(served), REQUESTS)
                        self.assertEqual(release_requests(asked),
                                         (True, REQUESTS + len(PARTNER), PARTNER) if through
                                         else (True, 0, []), asked)
        finally:
            server.stop()


class SignInOffer(unittest.TestCase):
    """A scripted proxy (the hostile server answers the absolute-form request line a proxy
    gets) that asks each scheme for a sign-in. The player's own Windows sign-in is offered
    once to Negotiate and NTLM: the request goes to the proxy again (this Wine has no
    Windows sign-in to put in it, so it is refused again); Basic is never answered. Each
    ends with the 407 line. The proxy is named 127.0.0.1: Wine does not talk to a proxy
    named localhost as to a proxy."""

    def test_negotiate_and_ntlm_are_offered_the_players_sign_in_and_basic_is_not(self):
        build = Build()
        work = Path(tempfile.mkdtemp(prefix="tolbex-proxy-"))
        manifest = SECOND + MANIFEST
        try:
            for scheme, tries in (("Negotiate", 2), ("NTLM", 2), ('Basic realm="school"', 1)):
                asks = {manifest: reply(407, b"", {"Proxy-Authenticate": scheme})}
                with self.subTest(scheme=scheme), HostileServer(asks) as proxy:
                    folder = Path(tempfile.mkdtemp(prefix="run-", dir=work))
                    _, lines = run_test_mode(folder, build,
                                             env={"http_proxy": f"http://127.0.0.1:{proxy.port}"})
                    self.assertIn(SIGN_IN_LINE.format(SECOND), lines)
                    self.assertEqual([r.line for r in proxy.requests if manifest in r.line],
                                     [f"GET {manifest} HTTP/1.1"] * tries)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class ProxyBox(WindowCase):
    def test_the_failure_box_names_the_proxy_that_wants_a_sign_in(self):
        with Tinyproxy(basic_auth=("speler", "geheim")) as proxy:
            self.start(env={"http_proxy": proxy.url})
            self.run_.keys("Return")
            box = inspect("box", self.screen, self.build, wait=90)
            self.assertIsNotNone(box, "no failure box")
            self.assertEqual((box["title"], box_text(box)), ("Tolbex", [PROXY_BOX]))
            self.run_.keys("Return", title=None)
            self.assertEqual(self.run_.wait_exit(60), 0)
        for server in (FIRST, SECOND):
            self.assertIn(SIGN_IN_LINE.format(server), self.run_.log_lines())
        self.assertFalse(self.record.exists())


if __name__ == "__main__":
    unittest.main()
