"""An installation's files fetched in pieces from two servers at once, end to end:
resume_probe.exe --pieces (as InstallFromServers runs it: the first server's release, the
second as its partner) under Wine against two hostile ranged servers on free loopback
ports, each serving a signed release of five files, two of them several MiB.

- Both servers healthy: the release installs, both servers served pieces of the large
  files with "Range: bytes=a-b", never more than 4 connections to one server at a time,
  and the large files' bytes came about once in all (a stolen half's tail that the server
  had already sent aside).
- The second server's signed manifest lists a file with other contents: nothing of that
  file is asked from it; the install is the first server's release.
- The second server's manifest is not signed right: nothing at all is asked from it but
  its manifest and signature.
- A server failing in the middle of a piece (it stops listening): its pieces continue on
  the other server where they stopped, and the first server is left for the rest.
- A piece cut short by a close with no length (the signed size says it is cut): it
  continues where it stopped.
- A 206 of another version (a proxy that ignores If-Range): refused before its bytes are
  used, the file starts again, and installs.
- A server answering 503 (a connection limit): one connection fewer each time, and the
  release still installs from its last one.
- Stop while every connection hangs: the run ends long before any receive time-out, and
  the folder is as it was, without a temporary file.
"""
import random
import shutil
import tempfile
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
FOUND = "Update gevonden: versie 3.0.0 (nu 2.9.9)"
SIGNATURE_OK = "Handtekening van het manifest klopt"
RECEIVE_TIMEOUT_S = 15


def most_at_once(server):
    """The most answers of the ranged behaviour under way at one time on server."""
    spans = [(a.begun, a.ended) for a in server.answers]
    # An answer that ends as another begins does not count as at the same time.
    events = sorted([(start, 1) for start, _ in spans] + [(end, -1) for _, end in spans],
                    key=lambda e: (e[0], e[1]))
    most = now = 0
    for _, step in events:
        now += step
        most = max(most, now)
    return most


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
        cls.old = {name: b"oud " + name.encode() for name in cls.files}
        cls.old["eigen/notities.txt"] = b"van de speler"
        cls.new = dict(cls.old, **cls.files)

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
        return run_probe(self, PROBE, self.work, self.old, [s.url("") for s in servers], BUILD,
                         flags=["--pieces"], env=env)

    def asked(self, server, name):
        return [dict(r.headers) for r in server.requests if r.line.split()[1] == f"/update/{name}"]

    def test_both_servers_serve_pieces(self):
        with self.serve(pause=0.5) as first, self.serve() as second:
            lines, installed, folder, _ = self.install(first, second)
        self.assertTrue(installed, lines)
        self.assertEqual(folder, self.new)
        self.assertIn(f"Ook server {second.url('')} levert: 5 van 5 bestanden", lines)
        for server in (first, second):
            self.assertLessEqual(most_at_once(server), 4)
        big = self.asked(first, BIG) + self.asked(second, BIG)
        self.assertTrue(all(h.get("Range", "").startswith("bytes=") and not h["Range"].endswith("-")
                            for h in big), big)
        self.assertTrue(self.asked(first, BIG) and self.asked(second, BIG))
        # A small file is one request, without a range.
        small = self.asked(first, "Vonkel.dll") + self.asked(second, "Vonkel.dll")
        self.assertEqual(len(small), 1)
        self.assertNotIn("Range", small[0])
        # Each file came about once: beyond it only what a server had already put on the
        # wire of a piece whose back half another connection took (given up there).
        for name, size in SIZES.items():
            sent = first.sent(f"/update/{name}") + second.sent(f"/update/{name}")
            self.assertGreaterEqual(sent, size)
            self.assertLessEqual(sent, size * 1.5)

    def test_a_piece_taken_over_while_its_answer_is_on_the_way_is_no_refusal(self):
        # The second server answers each piece of BIG only after 3 s, so the first server's
        # connections, idle by then, take those pieces over (silent past 2 s) and the
        # pieces' ends move. The late answer still has the length that was asked for: it
        # is judged by that and cut at the piece's new end, and the second server is not
        # left for it (it was, when the answer was judged by the moved end).
        with self.serve(pause=0.5) as first, self.serve(pauses={BIG: 3}) as second:
            lines, installed, folder, _ = self.install(first, second)
        self.assertTrue(installed, lines)
        self.assertEqual(folder, self.new)
        self.assertTrue(self.asked(second, BIG), lines)
        self.assertEqual([line for line in lines if "mislukt" in line or "niet meer" in line],
                         [], lines)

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

    def test_a_server_failing_mid_piece_is_left_and_its_piece_continues(self):
        with self.serve(faults={BIG: [{"cut": 300000, "end": "down"}]}) as first, \
                self.serve() as second:
            lines, installed, folder, _ = self.install(first, second)
        self.assertTrue(installed, lines)
        self.assertEqual(folder, self.new)
        self.assertIn(f"Server {first.url('')} wordt voor de rest van deze installatie niet meer "
                      f"gebruikt", lines)
        self.assertTrue(any(line.startswith(f"Ophalen van {second.url('/update/' + BIG)} hervat "
                                            f"vanaf byte ") for line in lines), lines)
        # The line above shows the cut piece continued. Beyond the file, less than one
        # piece (the smallest is 1 MiB) went to waste: what the left server's other
        # connections still had on their way when they were given up, which a slow
        # machine makes larger, but no piece fetched again whole.
        sent = first.sent(f"/update/{BIG}") + second.sent(f"/update/{BIG}")
        self.assertLess(sent, SIZES[BIG] + (1 << 20))

    def test_the_signed_size_decides_on_every_piece(self):
        cases = {
            # Closed with no length after part of its piece: cut, and continued.
            "a cut with no length": ({BIG: [{"cut": 200000, "length": None}]},
                                     f"Ophalen van {{url}} onvolledig: afgebroken na 200000 bytes",
                                     f"Ophalen van {{url}} hervat vanaf byte "),
            # A piece continued with a range comes back as another version's tail.
            "another version": ({BIG: [{"cut": 200000}, {"etag": '"v2"'}]},
                                "Ophalen van {url}: bereik van een andere versie (", None),
        }
        for case, (faults, said, then) in cases.items():
            # One server only: the answers' order on it is the faults' order.
            with self.subTest(case), self.serve(faults=faults) as server:
                lines, installed, folder, _ = self.install(server)
                url = server.url(f"/update/{BIG}")
                self.assertTrue(installed, lines)
                self.assertEqual(folder, self.new)
                self.assertTrue(any(line.startswith(said.format(url=url)) for line in lines), lines)
                if then:
                    self.assertTrue(any(line.startswith(then.format(url=url)) for line in lines))
                if case == "a cut with no length":
                    self.assertLessEqual(server.sent(f"/update/{BIG}"), SIZES[BIG] * 1.05)

    def test_a_server_that_wants_fewer_connections_gets_them(self):
        # nginx's limit_conn answers 503 to the connections past its limit.
        with self.serve(faults={BIG: [{"status": 503}] * 3}) as server:
            lines, installed, folder, _ = self.install(server)
        self.assertTrue(installed, lines)
        self.assertEqual(folder, self.new)
        self.assertEqual([line for line in lines if "minder verbindingen" in line],
                         [f"Server {server.url('')} wil minder verbindingen (status 503); nu {n}"
                          for n in (3, 2, 1)])

    def test_stop_ends_every_connection(self):
        hang = [{"cut": 100000, "end": "stall"}] * 8
        with self.serve(faults={BIG: hang, OTHER: hang}) as first, \
                self.serve(faults={BIG: hang, OTHER: hang}) as second:
            lines, installed, folder, took = self.install(first, second,
                                                          env={"TOLBEX_PROBE_STOP_MS": "3000"})
        self.assertFalse(installed)
        self.assertEqual(folder, self.old)
        # Every connection was hanging: only the stop ended them, well before a time-out.
        self.assertLess(took, RECEIVE_TIMEOUT_S, lines)


if __name__ == "__main__":
    unittest.main()
