"""Servers on loopback for the tests: a test PKI, nginx, and a scriptable hostile server.

Python 3 standard library only, plus the `openssl` and `nginx` commands.

    from servers import TestPki, trust_test_ca, Nginx, HostileServer, free_port
    from servers import reply, delay, silent, truncated, endless, redirect

TestPki(build=None)      made once per build folder in <build>/testpki/ (never committed):
    .ca_pem, .ca_der       the test CA; trusted only inside the build's Wine prefix
    .cert(name)            (cert.pem, key.pem) for name in
                             "localhost"  SAN DNS:localhost, signed by the test CA
                             "wronghost"  SAN DNS:wronghost.invalid, signed by the test CA
                             "untrusted"  SAN DNS:localhost, signed by a CA nobody trusts
trust_test_ca(build=None)  adds the test CA to the prefix's ROOT store (trust-ca.exe),
                           once per prefix (marker file in the prefix). Wine's WinHTTP
                           matches DNS names only, so https tests use host name localhost.
                           Inside Wine, localhost resolves to 127.0.0.1 (WinHTTP connects
                           there first), so the servers listen on 127.0.0.1 only.

Nginx(root_dir, http_port=None, https_port=None, cert="localhost", lifetime=bound(600))
    context manager; root_dir's update folders on 127.0.0.1 (http and/or https; a port
    of 0 picks a free one), served by the shipped configuration: the server blocks of
    deploy/nginx/update-https.conf and update-mirror.conf with their listen address,
    name, certificate and root filled in, each including deploy/nginx/update-location.conf
    as it stands. So only paths ending in /update/NAME are served (root_dir/update/... or
    root_dir/<release>/update/...), with the shipped cache headers; anything else is 404.
    .http_url / .https_url are "http://localhost:PORT" bases. .access_log() gives the
    access log text. Runs under `timeout`, so it ends by itself.
    With connection_log=True nginx also writes every request with its connection's
    serial number, port and times; .connection_spans(since=0) gives, per server port, one
    (start, end) per connection in seconds: from its first request's start ($msec less
    $request_time) to its last request's end ($msec), skipping the log's first `since`
    lines (.connection_log_lines() counts them). nginx logs no accept or close, so a span
    holds a connection's requests but not its idle time before the first or after the last.
Nginx.demo(root_dir)     the demo deployment's ports: https 39705, http 39706.

HostileServer(routes, port=None, tls=None, lifetime=bound(120))
    context manager; a threaded http.server on 127.0.0.1. routes maps a request target
    ("/a?b=1", matched first whole, then without its query) to a behaviour; other targets
    get 404. tls=None for plain http, else a TestPki cert name ("localhost", ...).
    .url(path)  "http(s)://localhost:PORT" + path
    .requests   list of Request(line, headers, peer, at) received, headers as (name, value) pairs
                in the order sent. Stops by itself after lifetime seconds.
    .answers    list of Answer(path, status, start, sent, begun, ended) of the ranged
                behaviour: the body bytes written (sent), time.monotonic() when the answer
                began (begun) and after its last byte (ended)
    .sent(path) the body bytes the ranged answers of path wrote in all
    .connections  list of Connection(peer, opened, closed, requests): every socket as the
                server saw it, opened at its accept, closed when the server shut it or saw
                the client hang up (None while open); requests, its Exchange(path, at,
                done) records, done when the server had answered it (None while under way)
    .most_at_once(after=None)   the most sockets open at one time (after time `after`)
    .most_in_progress(after=None)  the most requests under way at one time (after `after`)
most_at_once(spans, after=None)  the same for any (start, end) pairs (end None: still open);
                an end at the very time another span starts does not overlap it
Behaviours:
    reply(status=200, body=b"", headers=None)   a whole answer with Content-Length
    delay(seconds, behaviour)                   waits, then behaves
    silent(seconds=None)                        accepts, reads the request, never answers;
                                                hangs up seconds later, else at the stop
    truncated(body, announced)                  Content-Length announced, body cut, close
    endless(chunk=65536)                        chunked body that never ends; the server
                                                counts bytes sent in .endless_sent
    redirect(location, status=302)              a redirect with a Location header
    drip(body, rate, every=1.0)                 a 200 with the whole Content-Length, then
                                                the body at rate bytes a second: every
                                                `every` seconds the next rate*every bytes
                                                (at least one); a slow or stalling server
    stall(stage, body)                          a 200 of body that goes silent for good at
                                                stage: "accept" (nothing at all), "status"
                                                (after the status line), "headers" (after
                                                the headers), "body" (after half the body)
    idle_close(body, rate, after=1.0)           body dripped at rate bytes a second, the
                                                connection kept alive (no "Connection:
                                                close") but not read again, then closed
                                                `after` seconds later without a word, as
                                                idle servers and proxies do
    ranged(body, faults=(), etag='"v1"')        a file server that honours "Range: bytes=N-"
                                                and "bytes=N-M" (a 206 from N, "Content-Range:
                                                bytes N-last/size") and If-Range (another
                                                validator gets the whole file, 200), with
                                                an ETag; its k-th answer takes faults[k]
                                                (a dict, below), later ones are honest.
                                                Every answer is recorded in .answers, with
                                                its peer, the last byte asked (last), when
                                                its request arrived (asked), marks
                                                [(time, file offset the body has reached)]
                                                after each write, stalled (when it went
                                                silent for good), hung_up (when the server
                                                saw the client hang up) and closed (when the
                                                server was done with it)
        fault keys, each changing the honest answer:
          upto=n       the body stops before byte n of the file (counted from its start,
                       whatever the range), then
          end=...      "close" (default: the connection is shut), "stall" (silent for
                       good, open until the client hangs up), "down" (the server stops
                       listening, then shuts it)
          whole=True   a 200 with the whole file, whatever the range
          start=d, total=d   a 206 whose Content-Range start or total is d off
          status=s     a bare answer of status s instead (416 gets "bytes */size")
          other=True   other bytes of the same length (each one inverted)
          length=n|None      the Content-Length sent (None: none, the end is the close)
          extra=k      k more bytes after the file's last, before the close
          cut=n        the body stops after n bytes of this answer (then as upto)
          etag=v       the answer carries validator v and ignores If-Range (a proxy
                       that splices in another version's tail)
          flip=k       one byte in every k of the file inverted (those at offsets that are
                       multiples of k): a server serving damaged copies
          rate=n       the body at n bytes a second (n/16 every 1/16 s): a slow server
          hold=(n, s)  silent for s seconds after n bytes of this answer, then the rest
          body=b       this answer serves b as the file (another version of it)
Request.peer is the client's (address, port): one port per connection; Request.at is
time.monotonic() when the request line arrived.
"""
import contextlib
import fcntl
import http.server
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from collections import namedtuple
from pathlib import Path

from bounds import bound, deadline
from harness import SOURCE_DIR, Build, free_port, wine_run, win_path

__all__ = ["TestPki", "trust_test_ca", "Nginx", "HostileServer", "free_port", "reply", "delay",
           "silent", "truncated", "endless", "redirect", "drip", "stall", "idle_close", "ranged",
           "Request", "Answer", "Connection", "Exchange", "most_at_once"]


def most_at_once(spans, after=None):
    """The most of spans ((start, end) pairs, end None while still open) under way at one
    time; with after, only their parts after that time count. A span that ends at the very
    time another starts does not overlap it."""
    events = []
    for start, end in spans:
        end = float("inf") if end is None else end
        if after is not None:
            if end <= after:
                continue
            start = max(start, after)
        events += [(start, 1), (end, -1)]
    most = now = 0
    for _, step in sorted(events):
        now += step
        most = max(most, now)
    return most


# ---------------------------------------------------------------- test PKI

def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


class TestPki:
    """CAs and server certificates, made with openssl at first use and kept per build."""

    _CERTS = {"localhost": ("ca", "localhost"), "wronghost": ("ca", "wronghost.invalid"),
              "untrusted": ("rogue-ca", "localhost")}

    def __init__(self, build=None):
        self.build = build or Build()
        self.dir = self.build.dir / "testpki"
        self.ca_pem = self.dir / "ca.pem"
        self.ca_der = self.dir / "ca.der"
        self._ensure()

    def cert(self, name):
        return self.dir / f"{name}.pem", self.dir / f"{name}.key"

    def _ensure(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        with open(self.dir / ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if (self.dir / ".ready").exists():
                return
            for ca in ("ca", "rogue-ca"):
                self._make_ca(ca)
            for name, (ca, host) in self._CERTS.items():
                self._make_server_cert(name, ca, host)
            _openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=self.dir)
            (self.dir / ".ready").touch()

    def _make_ca(self, ca):
        while True:
            _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "3650",
                     "-subj", f"/CN=Tolbex test {ca}",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
            if _full_width_signature(self.dir / f"{ca}.pem"):
                return

    def _make_server_cert(self, name, ca, host):
        ext = self.dir / f"{name}.ext"
        ext.write_text(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\n"
                       "keyUsage=critical,digitalSignature,keyEncipherment\n"
                       "extendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={host}",
                 cwd=self.dir)
        while True:
            _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey",
                     f"{ca}.key", "-CAcreateserial", "-out", f"{name}.pem", "-days", "3650",
                     "-extfile", ext.name, cwd=self.dir)
            if _full_width_signature(self.dir / f"{name}.pem"):
                return


def _der_item(data, at):
    """(tag, start of contents, end of contents) of the DER item at data[at]."""
    tag, length, at = data[at], data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(data[at:at + count], "big"), at + count
    return tag, at, at + length


def _full_width_signature(pem):
    """Whether the certificate's ECDSA signature has both r and s of 32 bytes. Wine's
    crypt32 takes a shorter one (about one certificate in 128) as it stands, without the
    leading zeros, and then every chain through it fails: the test CA would make https
    fail for the whole build."""
    der = subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER"], check=True,
                         capture_output=True).stdout
    _, at, end = _der_item(der, 0)
    items = []
    while at < end:
        item = _der_item(der, at)
        items.append(item)
        at = item[2]
    _, bits, bits_end = items[2]  # the signature: a BIT STRING of SEQUENCE {r, s}
    signature = der[bits + 1:bits_end]
    _, at, end = _der_item(signature, 0)
    widths = []
    while at < end:
        _, start, stop = _der_item(signature, at)
        widths.append(len(signature[start:stop].lstrip(b"\0")))
        at = stop
    return widths == [32, 32]


def trust_test_ca(build=None):
    """Adds the test CA to the Wine prefix's ROOT store, once per prefix."""
    build = build or Build()
    pki = TestPki(build)
    marker = build.prefix / ".tolbex-test-ca"
    build.prefix.mkdir(parents=True, exist_ok=True)
    # Tests running side by side share the prefix: one adds the CA, the others wait.
    with open(str(build.prefix) + ".trust-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if marker.exists() and marker.read_bytes() == pki.ca_der.read_bytes():
            return
        tool = build.path("tests/trust-ca.exe")
        result = wine_run([tool, win_path(pki.ca_der)], build=build)
        if result.returncode != 0:
            raise RuntimeError("trust-ca failed: " + result.stderr.decode("utf-8", "replace"))
        shutil.copyfile(pki.ca_der, marker)


def _wait_listening(port, seconds=10):
    end = deadline(seconds)
    while time.monotonic() < end:
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.2):
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


# ---------------------------------------------------------------- nginx

_NGINX_CONF = """\
{user}worker_processes 1;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log {tmp}/access.log;
{connection_log}    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    sendfile on;
{servers}}}
"""

DEPLOY_NGINX = SOURCE_DIR / "deploy" / "nginx"


def _shipped_server(name, replacements):
    """A shipped server block with its site-specific lines replaced, each exactly once."""
    text = (DEPLOY_NGINX / name).read_text()
    replacements = replacements + [("include /etc/nginx/tolbex/update-location.conf;",
                                    f"include {DEPLOY_NGINX / 'update-location.conf'};")]
    for old, new in replacements:
        if text.count(old) != 1:
            raise RuntimeError(f"deploy/nginx/{name} no longer holds '{old}' once")
        text = text.replace(old, new)
    return text


class Nginx:
    """nginx serving root_dir on loopback; stops on exit or after lifetime seconds."""

    def __init__(self, root_dir, http_port=None, https_port=None, cert="localhost",
                 lifetime=bound(600), build=None, limit_rate=None, connection_log=False):
        if http_port is None and https_port is None:
            http_port = 0
        self.root = Path(root_dir).resolve()
        self.http_port = free_port() if http_port == 0 else http_port
        self.https_port = free_port() if https_port == 0 else https_port
        self.cert = cert
        self.lifetime = lifetime
        self.build = build or Build()
        # nginx's limit_rate (e.g. "4m"): each connection's answers capped at that rate.
        self.limit_rate = limit_rate
        self.connection_log = connection_log
        self._proc = None
        self._tmp = None

    @classmethod
    def demo(cls, root_dir, **kwargs):
        return cls(root_dir, http_port=39706, https_port=39705, **kwargs)

    @property
    def http_url(self):
        return f"http://localhost:{self.http_port}"

    @property
    def https_url(self):
        return f"https://localhost:{self.https_port}"

    def access_log(self):
        return (Path(self._tmp.name) / "access.log").read_text()

    _CONNECTION_FORMAT = ("    log_format tolbex_connections '$server_port $connection $msec "
                          "$request_time $status $body_bytes_sent \"$request\"';\n"
                          "    access_log {tmp}/connections.log tolbex_connections;\n")

    def connection_log_lines(self):
        path = Path(self._tmp.name) / "connections.log"
        return len(path.read_text().splitlines()) if path.exists() else 0

    def connection_spans(self, since=0):
        """{server port: [(start, end) of each connection]} from the connection log."""
        path = Path(self._tmp.name) / "connections.log"
        lines = path.read_text().splitlines()[since:] if path.exists() else []
        spans = {}
        for line in lines:
            port, connection, ended, took = line.split()[:4]
            start, end = float(ended) - float(took), float(ended)
            first, last = spans.setdefault(int(port), {}).get(connection, (start, end))
            spans[int(port)][connection] = (min(first, start), max(last, end))
        return {port: list(by.values()) for port, by in spans.items()}

    def _servers(self):
        blocks = []
        root = ("root /srv/tolbex/current;", f"root {self.root};")
        if self.http_port:
            blocks.append(_shipped_server("update-mirror.conf", [
                ("listen 39706;", f"listen 127.0.0.1:{self.http_port};"),
                ("server_name mirror.example.org;", "server_name localhost;"), root]))
        if self.https_port:
            pem, key = TestPki(self.build).cert(self.cert)
            blocks.append(_shipped_server("update-https.conf", [
                ("listen 443 ssl;", f"listen 127.0.0.1:{self.https_port} ssl;"),
                ("server_name updates.example.org;", "server_name localhost;"),
                ("ssl_certificate /etc/ssl/tolbex/updates.example.org.pem;", f"ssl_certificate {pem};"),
                ("ssl_certificate_key /etc/ssl/tolbex/updates.example.org.key;",
                 f"ssl_certificate_key {key};"), root]))
        return "".join(blocks)

    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tolbex-nginx-")
        tmp = self._tmp.name
        # As root the workers would switch to "nobody", who may not read the build tree.
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = Path(tmp) / "nginx.conf"
        servers = self._servers()
        if self.limit_rate:
            servers = f"    limit_rate {self.limit_rate};\n" + servers
        connection_log = self._CONNECTION_FORMAT.format(tmp=tmp) if self.connection_log else ""
        conf.write_text(_NGINX_CONF.format(user=user, tmp=tmp, servers=servers,
                                           connection_log=connection_log))
        self._proc = subprocess.Popen(
            ["timeout", "--signal=TERM", str(self.lifetime), "nginx", "-p", tmp, "-e",
             f"{tmp}/error.log", "-c", str(conf)], stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, start_new_session=True)
        try:
            for port in (self.http_port, self.https_port):
                if port:
                    _wait_listening(port)
        except RuntimeError:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self._proc and self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self._proc.pid, signal.SIGKILL)
                self._proc.wait()
        if self._tmp:
            self._tmp.cleanup()
        return False


# ---------------------------------------------------------------- hostile server

Request = namedtuple("Request", "line headers peer at", defaults=(None, None))


class Exchange:
    """One request on a connection: its path, when it arrived, when it was answered."""

    def __init__(self, path, at):
        self.path, self.at, self.done = path, at, None

    def __repr__(self):
        return f"Exchange({self.path} at {self.at:.3f}, done {self.done})"


class Connection:
    """One socket as the server saw it: accepted at opened, closed at closed (None while
    open: the server has neither shut it nor seen the client hang up)."""

    def __init__(self, peer):
        self.peer, self.opened, self.closed = peer, time.monotonic(), None
        self.requests = []

    def close(self):
        if self.closed is None:
            self.closed = time.monotonic()

    def __repr__(self):
        return f"Connection({self.peer} {self.opened:.3f}-{self.closed}: {self.requests})"


def _await_hang_up(handler, server, seconds=None):
    """Waits seconds (None: until the stop) for the client to hang up, watching the
    socket; True, with the connection noted closed, when it did."""
    sock = handler.connection
    end = None if seconds is None else time.monotonic() + seconds
    while not server.stopping.is_set():
        left = 0.1 if end is None else min(0.1, end - time.monotonic())
        if left <= 0:
            return False
        if isinstance(sock, ssl.SSLSocket):  # no peeking under TLS: only wait
            server.stopping.wait(left)
            continue
        try:
            readable = select.select([sock], [], [], left)[0]
            gone = readable and not sock.recv(1, socket.MSG_PEEK)
        except (OSError, ValueError):
            gone = True
        if gone:
            server.hung_up(handler)
            return True
        if readable:  # the client sent more (not read here): wait without spinning
            server.stopping.wait(left)
    return False


class _Behaviour:
    def run(self, handler, server):
        raise NotImplementedError


class reply(_Behaviour):
    def __init__(self, status=200, body=b"", headers=None):
        self.status, self.body, self.headers = status, body, dict(headers or {})

    def run(self, handler, server):
        handler.send_response(self.status)
        for name, value in self.headers.items():
            handler.send_header(name, value)
        if "Content-Length" not in self.headers and self.status not in (204, 304):
            handler.send_header("Content-Length", str(len(self.body)))
        handler.end_headers()
        if self.status not in (204, 304):
            handler.wfile.write(self.body)


class delay(_Behaviour):
    def __init__(self, seconds, behaviour):
        self.seconds, self.behaviour = seconds, behaviour

    def run(self, handler, server):
        if not server.stopping.wait(self.seconds):
            self.behaviour.run(handler, server)


class silent(_Behaviour):
    def __init__(self, seconds=None):
        self.seconds = seconds

    def run(self, handler, server):
        server.stopping.wait(self.seconds)
        handler.close_connection = True


class truncated(_Behaviour):
    def __init__(self, body, announced):
        self.body, self.announced = body, announced

    def run(self, handler, server):
        handler.send_response(200)
        handler.send_header("Content-Length", str(self.announced))
        handler.end_headers()
        handler.wfile.write(self.body)
        handler.wfile.flush()
        handler.close_connection = True
        with contextlib.suppress(OSError):
            handler.connection.shutdown(socket.SHUT_RDWR)


class endless(_Behaviour):
    def __init__(self, chunk=65536):
        self.chunk = chunk

    def run(self, handler, server):
        handler.send_response(200)
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        frame = b"%x\r\n" % self.chunk + b"e" * self.chunk + b"\r\n"
        handler.close_connection = True
        with contextlib.suppress(OSError):
            while not server.stopping.is_set():
                handler.wfile.write(frame)
                server.endless_sent += self.chunk


class redirect(_Behaviour):
    def __init__(self, location, status=302):
        self.location, self.status = location, status

    def run(self, handler, server):
        reply(self.status, b"", {"Location": self.location}).run(handler, server)


class drip(_Behaviour):
    def __init__(self, body, rate, every=1.0):
        self.body, self.every = body, every
        self.step = max(1, int(rate * every))

    def run(self, handler, server):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(self.body)))
        handler.end_headers()
        handler.close_connection = True
        with contextlib.suppress(OSError):
            handler.wfile.flush()
            for at in range(0, len(self.body), self.step):
                if server.stopping.wait(self.every):
                    return
                handler.wfile.write(self.body[at:at + self.step])
                handler.wfile.flush()


class stall(_Behaviour):
    STAGES = ("accept", "status", "headers", "body")

    def __init__(self, stage, body):
        assert stage in self.STAGES, stage
        self.stage, self.body = stage, body

    def run(self, handler, server):
        handler.close_connection = True
        with contextlib.suppress(OSError):
            if self.stage != "accept":
                handler.wfile.write(b"HTTP/1.1 200 OK\r\n")
            if self.stage in ("headers", "body"):
                handler.wfile.write(b"Content-Length: %d\r\n\r\n" % len(self.body))
            if self.stage == "body":
                handler.wfile.write(self.body[:len(self.body) // 2])
            handler.wfile.flush()
        server.stopping.wait()


class idle_close(_Behaviour):
    def __init__(self, body, rate, after=1.0):
        self.body, self.rate, self.after = body, rate, after

    def run(self, handler, server):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(self.body)))
        handler.end_headers()
        step = max(1, self.rate // 10)
        with contextlib.suppress(OSError):
            for at in range(0, len(self.body), step):
                if server.stopping.wait(0.1):
                    return
                handler.wfile.write(self.body[at:at + step])
                handler.wfile.flush()
        # The answer was whole and kept alive; then the server lets the connection idle
        # (a request sent on it now is never read) and hangs up without a word.
        server.stopping.wait(self.after)
        handler.close_connection = True
        with contextlib.suppress(OSError):
            handler.connection.shutdown(socket.SHUT_RDWR)


class Answer:
    """One answer of the ranged behaviour, as the server wrote it."""

    def __init__(self, path, status, start, peer=None, last=None, asked=None):
        self.path, self.status, self.start = path, status, start
        self.peer, self.last = peer, last
        self.asked = asked  # when its request arrived
        self.sent = 0
        self.begun = self.ended = time.monotonic()
        self.marks = []
        self.stalled = self.hung_up = self.closed = None

    def wrote(self, size):
        self.sent += size
        self.ended = time.monotonic()
        self.marks.append((self.ended, self.start + self.sent))

    def __repr__(self):
        return f"Answer({self.path} {self.status} from {self.start}: {self.sent} sent)"


class ranged(_Behaviour):
    def __init__(self, body, faults=(), etag='"v1"'):
        self.body, self.faults, self.etag = body, list(faults), etag
        self.count = 0
        self.lock = threading.Lock()

    @staticmethod
    def _asked(handler, etag, size):
        """(first, last) byte asked for: "Range: bytes=N-" or "bytes=N-M", unless If-Range
        names another validator than etag (None: If-Range is ignored)."""
        wanted = handler.headers.get("Range", "")
        if not wanted.startswith("bytes="):
            return 0, size - 1
        first, _, last = wanted[len("bytes="):].partition("-")
        condition = handler.headers.get("If-Range")
        if etag is not None and condition is not None and condition != etag:
            return 0, size - 1
        return int(first), min(int(last), size - 1) if last else size - 1

    def run(self, handler, server):
        with self.lock:
            fault = self.faults[self.count] if self.count < len(self.faults) else {}
            self.count += 1
        body = fault.get("body", self.body)
        size = len(body)
        etag = fault.get("etag", self.etag)
        start, last = (0, size - 1) if fault.get("whole") else \
            self._asked(handler, None if "etag" in fault else etag, size)
        ranged_answer = "Range" in handler.headers and not fault.get("whole") and \
            (start, last) != (0, size - 1) or start > 0
        handler.close_connection = True
        peer, asked = handler.client_address, getattr(handler, "arrived", None)
        if "status" in fault:
            headers = {"Content-Range": f"bytes */{size}"} if fault["status"] == 416 else {}
            answer = Answer(handler.path, fault["status"], start, peer, last, asked)
            server.answers.append(answer)
            reply(fault["status"], b"", headers).run(handler, server)
            answer.closed = time.monotonic()
            return
        status = 206 if ranged_answer else 200
        answer = Answer(handler.path, status, start, peer, last, asked)
        server.answers.append(answer)
        data = body[start:min(fault.get("upto", size), last + 1,
                                   start + fault.get("cut", size))]
        if fault.get("other"):
            data = bytes(255 - b for b in data)
        if fault.get("flip"):
            every = fault["flip"]
            data = bytearray(data)
            for at in range(-start % every, len(data), every):
                data[at] ^= 0xFF
            data = bytes(data)
        data += b"\xee" * fault.get("extra", 0)
        handler.send_response(status)
        handler.send_header("ETag", etag)
        if status == 206:
            handler.send_header("Content-Range", f"bytes {start + fault.get('start', 0)}-"
                                                 f"{last}/{size + fault.get('total', 0)}")
        length = fault.get("length", last + 1 - start)
        if length is not None:
            handler.send_header("Content-Length", str(length))
        handler.send_header("Connection", "close")
        handler.end_headers()
        end = fault.get("end", "close")
        if not self._write(handler, server, answer, data, fault):
            answer.hung_up = time.monotonic()
            end = "down" if end == "down" else "close"
        if end == "stall":
            answer.stalled = time.monotonic()
            if _await_hang_up(handler, server):
                answer.hung_up = time.monotonic()
            answer.closed = time.monotonic()
            return
        if end == "down":
            server.stop_listening()
        with contextlib.suppress(OSError):
            handler.connection.shutdown(socket.SHUT_RDWR)
        server.hung_up(handler)
        answer.closed = time.monotonic()

    @staticmethod
    def _write(handler, server, answer, data, fault):
        """Writes data as fault says (at its rate, with its hold); False when the client
        hung up first."""
        rate = fault.get("rate")
        step = max(1, rate // 16) if rate else 65536
        hold_after, hold_for = fault.get("hold", (None, 0))
        at = 0
        try:
            handler.wfile.flush()
            while at < len(data):
                if hold_after is not None and at >= hold_after:
                    if _await_hang_up(handler, server, hold_for):
                        return False
                    hold_after = None
                until = at + step if hold_after is None else min(at + step, hold_after)
                handler.wfile.write(data[at:until])
                handler.wfile.flush()
                answer.wrote(len(data[at:until]))
                at = until
                if rate and at < len(data) and _await_hang_up(handler, server, 1 / 16):
                    return False
        except OSError:
            return False
        return True


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        server = self.server.owner
        self.arrived = time.monotonic()
        server.requests.append(Request(self.requestline, list(self.headers.items()),
                                       self.client_address, self.arrived))
        exchange = Exchange(self.path, self.arrived)
        connection = server.connection_of(self)
        if connection is not None:
            connection.requests.append(exchange)
        target = self.path
        behaviour = server.routes.get(target) or server.routes.get(target.split("?", 1)[0])
        try:
            (behaviour or reply(404, b"not here")).run(self, server)
        finally:
            exchange.done = time.monotonic()

    do_HEAD = do_POST = do_GET

    def log_message(self, *args):
        pass


class _ThreadingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client hanging up mid-body is expected here

    def process_request(self, request, client_address):
        # Right after the accept, before the handler's thread starts.
        self.owner.accepted(request, client_address)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        super().shutdown_request(request)
        self.owner.closed(request)


class HostileServer:
    """A scripted HTTP(S) server for faults; see the module docstring."""

    def __init__(self, routes, port=None, tls=None, lifetime=bound(120), build=None):
        self.routes = dict(routes)
        self.port = port or free_port()
        self.tls = tls
        self.lifetime = lifetime
        self.build = build
        self.requests = []
        self.answers = []
        self.connections = []
        self._sockets = {}
        self._sockets_lock = threading.Lock()
        self.endless_sent = 0
        self.stopping = threading.Event()
        self._server = None

    def url(self, path="/"):
        scheme = "https" if self.tls else "http"
        return f"{scheme}://localhost:{self.port}{path}"

    def __enter__(self):
        self._server = _ThreadingServer(("127.0.0.1", self.port), _Handler)
        self._server.owner = self
        if self.tls:
            pem, key = TestPki(self.build).cert(self.tls)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(pem, key)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
        self._timer = threading.Timer(self.lifetime, self._stop)
        self._timer.daemon = True
        self._timer.start()
        return self

    def sent(self, path):
        return sum(a.sent for a in self.answers if a.path == path)

    def accepted(self, sock, peer):
        with self._sockets_lock:
            self._sockets[id(sock)] = Connection(peer)
            self.connections.append(self._sockets[id(sock)])

    def closed(self, sock):
        with self._sockets_lock:
            connection = self._sockets.pop(id(sock), None)
        if connection is not None:
            connection.close()

    def connection_of(self, handler):
        with self._sockets_lock:
            return self._sockets.get(id(handler.request))

    def hung_up(self, handler):
        """The connection of handler is over as the server sees it: shut by the server, or
        the client hung up."""
        connection = self.connection_of(handler)
        if connection is not None:
            connection.close()

    def most_at_once(self, after=None):
        return most_at_once([(c.opened, c.closed) for c in self.connections], after)

    def most_in_progress(self, after=None):
        return most_at_once([(e.at, e.done) for c in self.connections for e in c.requests],
                            after)

    def stop_listening(self):
        """No new connection is taken from now on (a connection to the port is refused);
        those already taken go on."""
        self._server.shutdown()
        self._server.server_close()

    def _stop(self):
        if not self.stopping.is_set():
            self.stopping.set()
            self._server.shutdown()
            self._server.server_close()

    def __exit__(self, *exc):
        self._timer.cancel()
        self._stop()
        return False
