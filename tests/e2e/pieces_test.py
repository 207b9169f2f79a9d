"""An installation's files fetched in pieces from two servers at once, end to end:
resume_probe.exe --pieces (as InstallFromServers runs it: the first server's release, the
second as its partner) under Wine against two hostile ranged servers on free loopback
ports, each serving a signed release of five files, two of them several MiB.

Every case is judged by the servers' own records (servers.py): each socket from its
accept to its close, each request from its arrival to its answer, and each ranged
answer's start, the range asked and the bytes written, with when. On every case neither
server has more than 4 sockets open at once, so a fifth connection fails it. Where a case
bounds the bytes, no range is asked again from its start once an earlier request from
there brought bytes (a second before: what is still in flight does not count; unless a
fault forces it: a whole file started again), so a piece
fetched again from its start, or a file started again from zero, fails it; beside that
the bytes the servers wrote are bounded (a race at the tail, where two connections fetch
the same rest and the first copy wins, costs what the losing copy's server had already
put on the wire).

- Both servers healthy: the release installs, both servers served pieces of the large
  files with "Range: bytes=a-b", and the large files' bytes came once.
- A piece taken over while its answer is on the way: the taking connection asks on the
  other server from within the first one's range (from its middle, when the first had
  sent part of it), and the late answer is no refusal.
- The second server's signed manifest lists a file with other contents: nothing of that
  file is asked from it; the install is the first server's release.
- The second server's manifest is not signed right: nothing at all is asked from it but
  its manifest and signature.
- A server failing in the middle of a piece (it stops listening): its pieces continue on
  the other server where they stopped, and the first server is left for the rest.
- A piece cut short by a close with no length (the signed size says it is cut): it
  continues where it stopped.
- A 206 of another version (a proxy that ignores If-Range): refused before its bytes are
  used, the file starts again once, and installs.
- A server answering 503 (a connection limit): one connection fewer each time, as the
  server sees it (the requests it has under way after each 503), and the release still
  installs from its last one.
- Stop while every connection hangs (requests under way at both servers, no byte moving):
  the run ends long before any receive time-out, and the folder is as it was.
- One server serves damaged copies of the core (one byte in 64 KiB inverted) under the
  same signed manifest, first or second: the release installs from the honest one, the
  log names the damaging server left, and at most 3 times the core's bytes were sent.
- The second server honest but slow (64 KiB/s a connection): the release installs and the
  slow server is not the last to finish: the bytes that completed the core, and the
  release, came from the fast one.
"""
import collections
import random
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from bounds import bound
from harness import Build, run_probe
from releases import make_release
from servers import HostileServer, delay, ranged, reply

BUILD = Build()
PROBE = BUILD.path("tests/resume_probe.exe")
BIG, OTHER = "tolbex_core.dll", "tolbex_telemetry.dll"
SIZES = {BIG: 6 << 20, OTHER: 3 << 20}
LARGE_CORE = 12 << 20  # the damaged and the slow server's cases
PIECE = 1 << 20  # the least a piece holds
CONNECTIONS = 4  # the most to one server at a time
FOUND = "Update gevonden: versie 3.0.0 (nu 2.9.9)"
SIGNATURE_OK = "Handtekening van het manifest klopt"
RECEIVE_TIMEOUT_S = 15
SLOW_RATE = 64 << 10
# Bytes a server wrote this shortly before a request arrived may not have reached the
# installer when it asked: a race it started then begins where the piece stood for it.
IN_FLIGHT_S = 1.0


def left_line(server):
    return f"Server {server.url('')} wordt voor de rest van deze installatie niet meer gebruikt"


def answers_of(name, *servers):
    """(server, answer) of every ranged answer of name on servers."""
    return [(s, a) for s in servers for a in s.answers if a.path == f"/update/{name}"]


def completion(name, *servers):
    """(when, server) of the bytes that completed name: each answer's writes cover the
    file's offsets at their times, the earliest cover of an offset counts, and the last
    offset to be covered was written by server."""
    writes = []
    for server, answer in answers_of(name, *servers):
        if answer.status not in (200, 206):
            continue
        at = answer.start
        for when, reached in answer.marks:
            writes.append((when, at, reached, server))
            at = reached
    covered = []  # merged [first, end) intervals, sorted
    last = None
    for when, first, end, server in sorted(writes, key=lambda w: w[0]):
        overlap = sum(max(0, min(end, b) - max(first, a)) for a, b in covered)
        if overlap >= end - first:
            continue
        merged = []
        for a, b in sorted(covered + [(first, end)]):
            if merged and a <= merged[-1][1]:
                merged[-1] = (merged[-1][0], max(merged[-1][1], b))
            else:
                merged.append((a, b))
        covered = merged
        last = (when, server)
    return last


class Pieces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tolbex-pieces-"))
        rng = random.Random(20261213)
        cls.files = {"tolbex_launcher.exe": BUILD.fake_launcher.read_bytes(),
                     BIG: rng.randbytes(SIZES[BIG]),
                     OTHER: rng.randbytes(SIZES[OTHER]),
                     "tolbex.ini": b"[Tolbex]\r\n" + b"; stukken\r\n" * 30,
                     "Vonkel.dll": rng.randbytes(5000)}
        cls.update = make_release(cls.work / "site", cls.files, BUILD)
        # The same release but BIG with other contents (and its own hash), signed all the same.
        cls.unlike = make_release(cls.work / "unlike", dict(cls.files, **{BIG: rng.randbytes(SIZES[BIG])}),
                                  BUILD)
        # A release with a larger core, for the damaged and the slow server.
        cls.large_files = dict(cls.files, **{BIG: rng.randbytes(LARGE_CORE)})
        cls.large = make_release(cls.work / "large", cls.large_files, BUILD)
        cls.old = {name: b"oud " + name.encode() for name in cls.files}
        cls.old["eigen/notities.txt"] = b"van de speler"
        cls.new = dict(cls.old, **cls.files)
        cls.large_new = dict(cls.old, **cls.large_files)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def serve(self, update=None, faults=None, manifest=None, pause=0, pauses=None):
        """A server of a release (update: its folder): every file by the ranged server,
        faults a {name: faults} of their answers; manifest replaces manifest.sig's body;
        pause, seconds before each file's answer (so that the other server surely gets
        pieces on an uncapped loopback), or pauses, a {name: seconds} of its own."""
        routes = {}
        for path in (update or self.update).iterdir():
            body = path.read_bytes()
            if path.name == "manifest.sig" and manifest is not None:
                body = manifest
            files = ranged(body, (faults or {}).get(path.name, ()))
            routes[f"/update/{path.name}"] = (
                reply(200, body) if path.name.startswith("manifest.") else
                delay((pauses or {}).get(path.name, pause), files)
                if (pauses or {}).get(path.name, pause) else files)
        return HostileServer(routes, lifetime=bound(240), build=BUILD)

    def install(self, *servers, env=None):
        """The probe's run against servers; then, once every socket the servers saw is
        closed, neither server had more than 4 open at once."""
        result = run_probe(self, PROBE, self.work, self.old, [s.url("") for s in servers], BUILD,
                           flags=["--pieces"], env=env)
        settled = time.monotonic() + 10
        while any(c.closed is None for s in servers for c in s.connections) and \
                time.monotonic() < settled:
            time.sleep(0.05)
        for server in servers:
            self.assertLessEqual(server.most_at_once(), CONNECTIONS,
                                 [(c.peer[1], round(c.opened, 3), c.closed and round(c.closed, 3))
                                  for c in server.connections])
        return result

    def asked(self, server, name):
        return [dict(r.headers) for r in server.requests if r.line.split()[1] == f"/update/{name}"]

    def assertAskedOnce(self, name, *servers, restarts=0):
        """No range of name was asked again from its start after an earlier request from
        there had brought bytes (written more than IN_FLIGHT_S before), beyond restarts
        times (a whole file started again)."""
        by_start = collections.defaultdict(list)
        for _, answer in answers_of(name, *servers):
            if answer.status in (200, 206):
                by_start[answer.start].append(answer)
        again = collections.Counter()
        for start, answers in by_start.items():
            for later in answers:
                again[start] += any(a is not later and a.marks and
                                    a.marks[0][0] < later.asked - IN_FLIGHT_S for a in answers)
        self.assertEqual({s: n for s, n in again.items() if n > restarts}, {},
                         f"{name} asked again from these starts: "
                         f"{sorted((a.start, a.asked, a.sent) for _, a in answers_of(name, *servers))}")

    def sent(self, name, *servers):
        return sum(s.sent(f"/update/{name}") for s in servers)

    def test_both_servers_serve_pieces(self):
        with self.serve(pause=0.5) as first, self.serve() as second:
            lines, installed, folder, _ = self.install(first, second)
        self.assertTrue(installed, lines)
        self.assertEqual(folder, self.new)
        self.assertIn(f"Ook server {second.url('')} levert: 5 van 5 bestanden", lines)
        big = self.asked(first, BIG) + self.asked(second, BIG)
        self.assertTrue(all(h.get("Range", "").startswith("bytes=") and not h["Range"].endswith("-")
                            for h in big), big)
        self.assertTrue(self.asked(first, BIG) and self.asked(second, BIG))
        # A small file is one request, without a range.
        small = self.asked(first, "Vonkel.dll") + self.asked(second, "Vonkel.dll")
        self.assertEqual(len(small), 1)
        self.assertNotIn("Range", small[0])
        # Each file came once: no piece asked again from its start, and less than two
        # copies sent (the first server's pieces, late by its pause, are raced by the
        # second's idle connections, and its copies of what they won were on the wire).
        for name, size in SIZES.items():
            self.assertAskedOnce(name, first, second)
            sent = self.sent(name, first, second)
            self.assertGreaterEqual(sent, size)
            self.assertLess(sent, 2 * size)

    def test_a_piece_taken_over_while_its_answer_is_on_the_way_is_no_refusal(self):
        # The second server's answers of BIG are late: they begin only after 3 s, or send
        # 300000 bytes and then nothing for 3 s. The first server's connections, idle by
        # then, take those pieces' rest over (silent past 2 s) and the pieces' ends move.
        # The late answer still has the length that was asked for: it is judged by that
        # and cut at the piece's new end, and the second server is not left for it (it
        # was, when the answer was judged by the moved end).
        cases = {
            "late to begin": ({}, {BIG: 3}, 0),
            "silent after part of it": ({BIG: [{"hold": (300000, 3)}] * 8}, {}, 300000),
        }
        for case, (faults, pauses, early) in cases.items():
            with self.subTest(case), self.serve(pause=0.5) as first, \
                    self.serve(faults=faults, pauses=pauses) as second:
                lines, installed, folder, _ = self.install(first, second)
                self.assertTrue(installed, lines)
                self.assertEqual(folder, self.new)
                self.assertTrue(self.asked(second, BIG), lines)
                self.assertEqual([line for line in lines if "mislukt" in line or "niet meer" in line],
                                 [], lines)
                # The take-over: the first server asked from within a range the second was
                # asked, after it was asked; from its middle where part of it had come.
                late = [a for _, a in answers_of(BIG, second)]
                taken = [(a.start, b.start) for _, a in answers_of(BIG, first) for b in late
                         if b.start + early <= a.start <= b.last and a.asked > b.asked]
                self.assertTrue(taken, [(a.start, a.last) for a in late])
                # Nothing asked again from its start.
                self.assertAskedOnce(BIG, first, second)
                self.assertLess(self.sent(BIG, first, second), 2 * SIZES[BIG])

    def test_a_partner_serves_only_what_its_signed_manifest_lists_alike(self):
        cases = {
            "other contents for one file": (self.unlike, None, [BIG], "levert: 4 van 5 bestanden"),
            "a bad signature": (self.update, b"niet ondertekend", list(self.files),
                                "levert niets: geen geldig ondertekend manifest"),
        }
        for case, (update, signature, untouched, said) in cases.items():
            with self.subTest(case), self.serve() as first, \
                    self.serve(update, manifest=signature) as second:
                lines, installed, folder, _ = self.install(first, second)
                self.assertTrue(installed, lines)
                self.assertEqual(folder, self.new)
                self.assertIn(f"Server {second.url('')} {said}"
                              if said.startswith("levert niets") else
                              f"Ook server {second.url('')} {said}", lines)
                for name in untouched:
                    self.assertEqual(self.asked(second, name), [], name)
                self.assertAskedOnce(BIG, first, second)
                self.assertLess(self.sent(BIG, first, second), 2 * SIZES[BIG])

    def test_a_server_failing_mid_piece_is_left_and_its_piece_continues(self):
        with self.serve(faults={BIG: [{"cut": 300000, "end": "down"}]}) as first, \
                self.serve() as second:
            lines, installed, folder, _ = self.install(first, second)
        self.assertTrue(installed, lines)
        self.assertEqual(folder, self.new)
        self.assertIn(left_line(first), lines)
        self.assertTrue(any(line.startswith(f"Ophalen van {second.url('/update/' + BIG)} hervat "
                                            f"vanaf byte ") for line in lines), lines)
        # The cut piece continued on the second server where the first stopped, and no
        # piece was asked again from its start. Beyond the file, less than one piece went
        # to waste: what the left server's other connections still had on their way when
        # they were given up, which a slow machine makes larger.
        cut = next(a for _, a in answers_of(BIG, first) if a.sent == 300000)
        self.assertIn(cut.start + 300000, [a.start for _, a in answers_of(BIG, second)])
        self.assertAskedOnce(BIG, first, second)
        self.assertLess(self.sent(BIG, first, second), SIZES[BIG] + PIECE)

    def test_the_signed_size_decides_on_every_piece(self):
        cases = {
            # Closed with no length after part of its piece: cut, and continued.
            "a cut with no length": ({BIG: [{"cut": 200000, "length": None}]},
                                     f"Ophalen van {{url}} onvolledig: afgebroken na 200000 bytes",
                                     f"Ophalen van {{url}} hervat vanaf byte ", 0),
            # A piece continued with a range comes back as another version's tail: the
            # file starts again, once.
            "another version": ({BIG: [{"cut": 200000}, {"etag": '"v2"'}]},
                                "Ophalen van {url}: bereik van een andere versie (", None, 1),
        }
        for case, (faults, said, then, restarts) in cases.items():
            # One server only: the answers' order on it is the faults' order.
            with self.subTest(case), self.serve(faults=faults) as server:
                lines, installed, folder, _ = self.install(server)
                url = server.url(f"/update/{BIG}")
                self.assertTrue(installed, lines)
                self.assertEqual(folder, self.new)
                self.assertTrue(any(line.startswith(said.format(url=url)) for line in lines), lines)
                if then:
                    self.assertTrue(any(line.startswith(then.format(url=url)) for line in lines))
                    # Continued from where the cut answer stopped.
                    cut = next(a for _, a in answers_of(BIG, server) if a.sent == 200000)
                    self.assertIn(cut.start + 200000, [a.start for _, a in answers_of(BIG, server)])
                self.assertAskedOnce(BIG, server, restarts=restarts)
                # Each start of the file is its bytes once more; one start again at most
                # wastes what came before it and the refused answer (at most a piece).
                self.assertLess(self.sent(BIG, server),
                                SIZES[BIG] * (1 + restarts) + PIECE * (1 + 2 * restarts))
                if not restarts:
                    self.assertLessEqual(self.sent(BIG, server), SIZES[BIG] * 1.05)

    def test_a_server_that_wants_fewer_connections_gets_them(self):
        # nginx's limit_conn answers 503 to the connections past its limit.
        with self.serve(faults={BIG: [{"status": 503}] * 3}) as server:
            lines, installed, folder, _ = self.install(server)
        self.assertTrue(installed, lines)
        self.assertEqual(folder, self.new)
        self.assertEqual([line for line in lines if "minder verbindingen" in line],
                         [f"Server {server.url('')} wil minder verbindingen (status 503); nu {n}"
                          for n in (3, 2, 1)])
        # As the server saw it: once the k-th 503 was answered, at most 4 - k requests
        # were under way at once, to the end of the run.
        refused = [a for _, a in answers_of(BIG, server) if a.status == 503]
        self.assertEqual(len(refused), 3)
        answered = sorted(e.done for c in server.connections for e in c.requests
                          if any(a.peer == c.peer and a.asked == e.at for a in refused))
        self.assertEqual(len(answered), 3)
        under_way = [server.most_in_progress(after=done) for done in answered]
        self.assertEqual([n <= CONNECTIONS - k for k, n in enumerate(under_way, 1)], [True] * 3,
                         under_way)
        self.assertAskedOnce(BIG, server)
        self.assertLess(self.sent(BIG, server), 2 * SIZES[BIG])

    def test_stop_ends_every_connection(self):
        hang = [{"cut": 100000, "end": "stall"}] * 8
        with self.serve(faults={BIG: hang, OTHER: hang}) as first, \
                self.serve(faults={BIG: hang, OTHER: hang}) as second:
            lines, installed, folder, took = self.install(first, second,
                                                          env={"TOLBEX_PROBE_STOP_MS": "3000"})
        self.assertFalse(installed)
        self.assertEqual(folder, self.old)
        # When the first hanging answer's client hung up (the stop), both servers had
        # requests under way, and every one of them was a hanging answer: its bytes sent,
        # nothing more coming.
        hanging = [(s, a) for s in (first, second) for name in (BIG, OTHER)
                   for _, a in answers_of(name, s) if a.stalled is not None]
        self.assertTrue(hanging)
        stop = min(a.hung_up for _, a in hanging if a.hung_up is not None)
        for server in (first, second):
            under_way = [(c.peer, e) for c in server.connections for e in c.requests
                         if e.at <= stop and (e.done is None or e.done > stop)]
            hung = [a for s, a in hanging if s is server and a.stalled <= stop]
            self.assertTrue(under_way, server.connections)
            self.assertEqual(sorted(peer for peer, _ in under_way), sorted(a.peer for a in hung),
                             server.connections)
            self.assertTrue(all(a.sent == 100000 for a in hung), hung)
        # Every hanging connection was hung up by the installer, well before a time-out.
        self.assertTrue(all(a.hung_up is not None for _, a in hanging), hanging)
        self.assertLess(took, RECEIVE_TIMEOUT_S, lines)

    def test_a_server_serving_damaged_copies_is_left(self):
        # One byte in every 64 KiB of the core inverted, under the same signed manifest:
        # the whole file's hash alone cannot tell which server damaged it.
        damaged = {BIG: [{"flip": 64 << 10}] * 1000}
        for case in ("second damages", "first damages"):
            with self.subTest(case), \
                    self.serve(self.large, faults=damaged if case == "first damages" else None) \
                    as first, \
                    self.serve(self.large, faults=damaged if case == "second damages" else None) \
                    as second:
                bad, good = (second, first) if case == "second damages" else (first, second)
                lines, installed, folder, _ = self.install(first, second)
                self.assertTrue(installed, lines)
                self.assertEqual(folder, self.large_new)
                self.assertTrue(answers_of(BIG, bad), case)
                self.assertIn(left_line(bad), lines)
                self.assertNotIn(left_line(good), lines)
                self.assertLessEqual(self.sent(BIG, first, second), 3 * LARGE_CORE)

    def test_a_slow_server_is_not_the_last_to_finish(self):
        slow_files = {name: [{"rate": SLOW_RATE}] * 1000 for name in self.large_files}
        with self.serve(self.large, pause=0.5) as fast, \
                self.serve(self.large, faults=slow_files) as slow:
            lines, installed, folder, _ = self.install(fast, slow)
        self.assertTrue(installed, lines)
        self.assertEqual(folder, self.large_new)
        self.assertTrue([a for _, a in answers_of(BIG, slow) if a.sent], "the slow server had no piece")
        # The bytes that completed the core, and the release, came from the fast server:
        # nothing still needed from the slow one at the end.
        named = {fast: "the fast server", slow: "the slow server"}
        self.assertEqual(named[completion(BIG, fast, slow)[1]], "the fast server",
                         f"the core's last bytes; the slow server's answers of it (from, to, "
                         f"sent): {sorted((a.start, a.last, a.sent) for _, a in answers_of(BIG, slow))}")
        last = max((completion(name, fast, slow) for name in self.large_files), key=lambda c: c[0])
        self.assertEqual(named[last[1]], "the fast server", "the release's last bytes")
        # Raced from where they stood, not asked again from their starts.
        self.assertAskedOnce(BIG, fast, slow)


if __name__ == "__main__":
    unittest.main()
