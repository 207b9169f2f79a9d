"""A real HTTP proxy on loopback for the proxy tests: Debian's tinyproxy, started with a
config file of its own in a temp folder, in the foreground, under `timeout`, so it stops
by itself when a test forgets it.

    with Tinyproxy(basic_auth=None, lifetime=bound(300)) as proxy:
        proxy.url              "http://127.0.0.1:PORT", as http_proxy takes it
        proxy.address          "127.0.0.1:PORT", as WinHTTP names the proxy
        proxy.requests()       the request lines it received, in order, e.g.
                               "CONNECT localhost:39705 HTTP/1.1" or
                               "GET http://localhost:39706/update/manifest.json HTTP/1.1"
    basic_auth=("user", "password") makes it answer every request without those with 407
    and "Proxy-Authenticate: Basic".

    dead_proxy_url()       a proxy URL on a loopback port where nothing listens
"""
import re
import subprocess
import tempfile
from pathlib import Path

from bounds import bound
from harness import free_port
from servers import _wait_listening

_REQUEST = re.compile(r"Request \(file descriptor \d+\): (.*)$")


class Tinyproxy:
    def __init__(self, basic_auth=None, lifetime=bound(300)):
        self.basic_auth = basic_auth
        self.lifetime = lifetime
        self.port = free_port()
        self._tmp = self._proc = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def _log(self):
        return Path(self._tmp.name) / "tinyproxy.log"

    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tolbex-tinyproxy-")
        conf = Path(self._tmp.name) / "tinyproxy.conf"
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 60",
                 f'LogFile "{self._log()}"', "LogLevel Connect", "MaxClients 50",
                 "Allow 127.0.0.1"]
        if self.basic_auth:
            lines.append("BasicAuth {} {}".format(*self.basic_auth))
        conf.write_text("\n".join(lines) + "\n")
        self._proc = subprocess.Popen(
            ["timeout", "--signal=TERM", str(self.lifetime), "tinyproxy", "-d", "-c", str(conf)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            _wait_listening(self.port)
        except RuntimeError:
            self.__exit__(None, None, None)
            raise
        return self

    def requests(self):
        if not self._log().exists():
            return []
        found = (_REQUEST.search(line) for line in self._log().read_text().splitlines())
        return [m.group(1) for m in found if m]

    def __exit__(self, *exc):
        if self._proc and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        if self._tmp:
            self._tmp.cleanup()


def dead_proxy_url():
    return f"http://127.0.0.1:{free_port()}"
