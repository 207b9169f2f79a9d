"""How a file travels, end to end: resume_probe.exe (an installation's downloads across
servers, RunUpdate sharing one ReleaseDownload) under Wine against the hostile server's
ranged file server on free loopback ports, each server serving the same signed release
(sizes included) of five files, one of them 3 MiB.

Every case starts from an earlier installation (the five files with old contents and a
folder of the player's own) and asserts the lines logged, exactly, and the folder: exactly
the new release beside the player's folder, or exactly as it was. The bytes a server sent
and the moments it sent them are counted on the server's side.

- A cut at the first byte, at every tenth and one byte before the end, each resumed on the
  same server with Range and If-Range: the file installs, and the server sent the file's
  size in all (within 5 %).
- A body that goes silent for good halfway: resumed once the receive time-out has passed,
  15 to 17 s (and the slack) after the server's last byte, and it installs.
- A server that answers the range with the whole file (200): started again, installs.
- Answers that fail the file on that server: a 206 from another byte or with another total,
  a 416, no progress before the cut, a fourth cut after three resumes, a length announced
  shorter or longer than signed, a body that ends short of it, one that runs past it (its
  extra bytes not read on).
- Across servers: a partial file continues on the next server from where the first
  stopped (the first refused the range, or went down), and the second sends only the
  rest; files received whole from the first are not asked again; a 206 with other bytes
  fails the hash and the next server starts that file from zero; a body past its signed
  size is thrown away, not continued elsewhere.
- The same release under a plain manifest (no signed sizes; signed by hand): the first
  answer's length or the close tells a file's end, and a 200 to a resume of a file that
  changed into a shorter one leaves nothing of the longer one's bytes behind.
"""
import hashlib
import json
import random
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from bounds import bound
from engine_releases import manifest_text
from harness import Build, run_probe
from releases import DEMO_KEY_1, make_release, publish_tool
from servers import HostileServer, ranged, reply

BUILD = Build()
PROBE = BUILD.path("tests/resume_probe.exe")
BIG = "tolbex_core.dll"
SIZE = 3 << 20
FOUND = "Update gevonden: versie 3.0.0 (nu 2.9.9)"
SIGNATURE_OK = "Handtekening van het manifest klopt"
BIG_FAILED = f"Downloaden van {BIG} mislukt"
HASH_REFUSED = f"Update GEWEIGERD: sha256 van {BIG} klopt niet met het manifest"
# The receive time-out and the slack the fetch's deadline has on top (net/http_rules.h).
RECEIVE_TIMEOUT_S, DEADLINE_SLACK_S = 15, 2
# The most bytes a body past its signed size may bring from the server: what the fetch's
# helper holds untaken (4 MiB) and what the sockets buffer on loopback.
PAST_SIZE_SLACK = 16 << 20


class Resume(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tolbex-resume-"))
        rng = random.Random(20261213)
        cls.files = {"tolbex_launcher.exe": BUILD.fake_launcher.read_bytes(),
                     BIG: rng.randbytes(SIZE),
                     "tolbex_telemetry.dll": rng.randbytes(70000),
                     "tolbex.ini": b"[Tolbex]\r\n" + b"; hervat\r\n" * 30,
                     "Vonkel.dll": rng.randbytes(5000)}
        cls.update = make_release(cls.work / "site", cls.files, BUILD)
        cls.order = json.loads((cls.update / "manifest.json").read_bytes())["files"]
        assert cls.order.index(BIG) not in (0, len(cls.order) - 1), cls.order
        cls.old = {name: b"oud " + name.encode() for name in cls.files}
        cls.old["eigen/notities.txt"] = b"van de speler"
        cls.new = dict(cls.old, **cls.files)
        cls.written = [f"Bijgewerkt: {name} ({len(cls.files[name])} bytes)" for name in cls.order]
        # The same files under a plain manifest: names and hashes, no sizes.
        cls.plain = cls.work / "plain" / "update"
        shutil.copytree(cls.update, cls.plain)
        (cls.plain / "manifest.json").write_bytes(manifest_text(
            300, cls.order, {n: hashlib.sha256(cls.files[n]).hexdigest() for n in cls.order}))
        subprocess.run([str(publish_tool(BUILD)), "sign", str(DEMO_KEY_1),
                        str(cls.plain / "manifest.json")], check=True, capture_output=True,
                       timeout=bound(60))
        (cls.plain / "manifest.json.sig").replace(cls.plain / "manifest.sig")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def serve(self, faults=None, behaviours=None, update=None):
        """A server of the release (update: its folder, the signed sizes' by default):
        every file by the ranged server, BIG with faults, and any path of behaviours (a
        name: a behaviour) instead."""
        routes = {}
        for path in (update or self.update).iterdir():
            body = path.read_bytes()
            routes[f"/update/{path.name}"] = (
                reply(200, body) if path.name.startswith("manifest.") else
                ranged(body, (faults or ()) if path.name == BIG else ()))
        for name, behaviour in (behaviours or {}).items():
            routes[f"/update/{name}"] = behaviour
        return HostileServer(routes, lifetime=bound(240), build=BUILD)

    def install(self, *servers):
        """The probe over servers from the earlier installation: (lines, installed, folder)."""
        return run_probe(self, PROBE, self.work, self.old, [s.url("") for s in servers], BUILD)[:3]

    def url(self, server, name=BIG):
        return server.url(f"/update/{name}")

    def cut(self, server, got, of=SIZE):
        return f"Ophalen van {self.url(server)} onvolledig: afgebroken na {got} van {of} aangekondigde bytes"

    def resumed(self, server, at):
        return f"Ophalen van {self.url(server)} hervat vanaf byte {at}"

    def failed(self, server, why):
        return f"Ophalen van {self.url(server)} mislukt: {why}"

    def reused(self, names):
        return [f"Al binnen van een eerdere server: {n} ({len(self.files[n])} bytes)" for n in names]

    def assert_range_asked(self, server, at, validator=True):
        """The last request for BIG asked for the rest from at (and If-Range with the ETag)."""
        asked = [dict(r.headers) for r in server.requests if r.line.split()[1] == f"/update/{BIG}"]
        self.assertEqual(asked[-1].get("Range"), f"bytes={at}-")
        self.assertEqual(asked[-1].get("If-Range"), '"v1"' if validator else None)

    def test_a_cut_anywhere_is_resumed_on_the_same_server(self):
        for at in [1] + [SIZE * k // 10 for k in range(1, 10)] + [SIZE - 1]:
            with self.subTest(cut=at), self.serve([{"upto": at}]) as server:
                lines, installed, folder = self.install(server)
                self.assertEqual(lines, [FOUND, SIGNATURE_OK, self.cut(server, at),
                                         self.resumed(server, at)] + self.written)
                self.assertTrue(installed)
                self.assertEqual(folder, self.new)
                self.assert_range_asked(server, at)
                self.assertEqual([(a.status, a.start) for a in server.answers
                                  if a.path.endswith(BIG)], [(200, 0), (206, at)])
                sent = server.sent(f"/update/{BIG}")
                self.assertGreaterEqual(sent, SIZE)
                self.assertLessEqual(sent, SIZE * 1.05)

    def test_the_signed_size_decides_what_is_cut(self):
        """A body with no length that ends at the close is whole only at its signed size."""
        for at in (1, SIZE * 3 // 5, SIZE - 1):
            with self.subTest(cut=at), self.serve([{"length": None, "upto": at}]) as server:
                lines, installed, folder = self.install(server)
                self.assertEqual(lines, [FOUND, SIGNATURE_OK,
                                         f"Ophalen van {self.url(server)} onvolledig: afgebroken na {at} bytes",
                                         self.resumed(server, at)] + self.written)
                self.assertTrue(installed)
                self.assertEqual(folder, self.new)
                self.assert_range_asked(server, at)
                self.assertLessEqual(server.sent(f"/update/{BIG}"), SIZE * 1.05)

    def test_a_range_of_another_version_is_refused_and_the_file_starts_again(self):
        at = SIZE // 3
        # A proxy that ignores If-Range: the tail of version "v2" as a 206.
        with self.serve([{"upto": at}, {"etag": '"v2"'}]) as server:
            lines, installed, folder = self.install(server)
        self.assertEqual(lines, [FOUND, SIGNATURE_OK, self.cut(server, at), self.resumed(server, at),
                                 f'Ophalen van {self.url(server)}: bereik van een andere versie '
                                 f'("v2" in plaats van "v1"); begint opnieuw'] + self.written)
        self.assertTrue(installed)
        self.assertEqual(folder, self.new)
        self.assertEqual([(a.status, a.start) for a in server.answers if a.path.endswith(BIG)],
                         [(200, 0), (206, at), (200, 0)])

    def test_the_next_server_gives_its_own_validator(self):
        at, later = SIZE // 5, SIZE * 3 // 5
        before = self.order[:self.order.index(BIG)]
        with self.serve([{"upto": at, "end": "down"}]) as first, \
                self.serve([{"upto": later}]) as second:
            lines, installed, folder = self.install(first, second)
        self.assertEqual(lines, [FOUND, SIGNATURE_OK, self.cut(first, at), self.resumed(first, at),
                                 self.failed(first, "WinHttpSendRequest gaf fout 12029 (geen verbinding)"),
                                 BIG_FAILED, FOUND, SIGNATURE_OK] + self.reused(before)
                         + [self.resumed(second, at), self.cut(second, later - at, SIZE - at),
                            self.resumed(second, later)] + self.written)
        self.assertTrue(installed)
        self.assertEqual(folder, self.new)
        # Its 206 without If-Range gave the second server's validator, used on its resume.
        self.assert_range_asked(second, later, validator=True)

    def test_a_body_silent_halfway_is_resumed_after_the_receive_time_out(self):
        half = SIZE // 2
        with self.serve([{"upto": half, "end": "stall"}]) as server:
            lines, installed, folder = self.install(server)
        self.assertEqual(lines, [FOUND, SIGNATURE_OK, self.cut(server, half),
                                 self.resumed(server, half)] + self.written)
        self.assertTrue(installed)
        self.assertEqual(folder, self.new)
        self.assert_range_asked(server, half)
        stalled = next(a for a in server.answers if a.path.endswith(BIG))
        resumed = [r for r in server.requests if r.line.split()[1] == f"/update/{BIG}"][1]
        waited = resumed.at - stalled.ended
        print(f"\nresumed {waited:.2f} s after the stalled answer's last byte")
        self.assertEqual(stalled.sent, half)
        # The time-out counts from the last byte received, which is no earlier than the
        # server wrote it; a new connection and request come on top of the slack.
        self.assertGreaterEqual(waited, RECEIVE_TIMEOUT_S)
        self.assertLessEqual(waited, RECEIVE_TIMEOUT_S + DEADLINE_SLACK_S + 1)

    def test_a_range_answered_with_the_whole_file_starts_it_again(self):
        at = SIZE // 3
        with self.serve([{"upto": at}, {"whole": True}]) as server:
            lines, installed, folder = self.install(server)
        self.assertEqual(lines, [FOUND, SIGNATURE_OK, self.cut(server, at),
                                 self.resumed(server, at)] + self.written)
        self.assertTrue(installed)
        self.assertEqual(folder, self.new)
        self.assertEqual(server.sent(f"/update/{BIG}"), at + SIZE)

    def test_answers_that_fail_the_file_on_its_server(self):
        at = SIZE // 4
        steps = [SIZE * k // 5 for k in range(1, 5)]
        past = 64 << 20
        cases = {
            "206 from another byte": ([{"upto": at}, {"start": 1}],
                                      lambda s: [self.cut(s, at), self.resumed(s, at), self.failed(
                                          s, f"bereik vanaf {at + 1} in plaats van {at}")]),
            "206 with another total": ([{"upto": at}, {"total": -1}],
                                       lambda s: [self.cut(s, at), self.resumed(s, at), self.failed(
                                           s, f"bereik met totaal {SIZE - 1} in plaats van {SIZE}")]),
            "416": ([{"upto": at}, {"status": 416}],
                    lambda s: [self.cut(s, at), self.resumed(s, at), self.failed(s, "status 416")]),
            # No progress, nothing to continue from.
            "cut before the first byte": ([{"upto": 0}], lambda s: [self.cut(s, 0)]),
            # A 200 again, cut at the same byte: no progress since the resume.
            "cut again without a range": ([{"upto": at}, {"whole": True, "upto": at}],
                                          lambda s: [self.cut(s, at), self.resumed(s, at),
                                                     self.cut(s, at)]),
            # A resumed answer's cut counts that answer's bytes and announced length.
            "a fourth cut": ([{"upto": n} for n in steps],
                             lambda s: [line for start, n in zip([0] + steps, steps) for line in
                                        (self.cut(s, n - start, SIZE - start), self.resumed(s, n))][:-1]),
            "announced shorter": ([{"length": SIZE - 1}],
                                  lambda s: [self.failed(s, f"aangekondigd {SIZE - 1} bytes, ondertekend {SIZE}")]),
            "announced longer": ([{"length": SIZE + 1}],
                                 lambda s: [self.failed(s, f"aangekondigd {SIZE + 1} bytes, ondertekend {SIZE}")]),
            "runs past, no length": ([{"length": None, "extra": past}],
                                     lambda s: [self.failed(s, f"groter dan {SIZE} bytes")]),
        }
        for case, (faults, why) in cases.items():
            with self.subTest(case), self.serve(faults) as server:
                lines, installed, folder = self.install(server)
                self.assertEqual(lines, [FOUND, SIGNATURE_OK] + why(server) + [BIG_FAILED])
                self.assertFalse(installed)
                self.assertEqual(folder, self.old)
                if case == "runs past, no length":
                    # Refused where it ran past; the rest was not read on.
                    self.assertLess(server.sent(f"/update/{BIG}"), SIZE + PAST_SIZE_SLACK)

    def test_a_partial_file_continues_on_the_next_server(self):
        at = SIZE * 2 // 5
        before = self.order[:self.order.index(BIG)]
        cases = {
            "first refuses the range": ([{"upto": at}, {"status": 416}], "status 416"),
            "first goes down": ([{"upto": at, "end": "down"}],
                                "WinHttpSendRequest gaf fout 12029 (geen verbinding)"),
        }
        for case, (faults, why) in cases.items():
            with self.subTest(case), self.serve(faults) as first, self.serve() as second:
                lines, installed, folder = self.install(first, second)
                self.assertEqual(lines, [FOUND, SIGNATURE_OK, self.cut(first, at),
                                         self.resumed(first, at), self.failed(first, why),
                                         BIG_FAILED, FOUND, SIGNATURE_OK] + self.reused(before)
                                 + [self.resumed(second, at)] + self.written)
                self.assertTrue(installed)
                self.assertEqual(folder, self.new)
                # The validator was the first server's: the second is asked without it.
                self.assert_range_asked(second, at, validator=False)
                self.assertEqual(second.sent(f"/update/{BIG}"), SIZE - at)
                self.assertEqual(first.sent(f"/update/{BIG}"), at)

    def test_without_signed_sizes_the_answers_tell_each_files_end(self):
        at = SIZE + 1000
        # A version of BIG longer than the manifest's, cut past the manifest's length; the
        # resume's If-Range names it, so the server answers with the file it has now.
        longer = self.files[BIG] + random.Random(7).randbytes(64 << 10)
        cases = {
            "no lengths, the close ends each body": ([{"length": None}], lambda s: []),
            "a longer version cut, then the file whole": (
                [{"body": longer, "etag": '"v0"', "upto": at}],
                lambda s: [self.cut(s, at, len(longer)), self.resumed(s, at)]),
        }
        for case, (faults, why) in cases.items():
            with self.subTest(case), self.serve(faults, update=self.plain) as server:
                lines, installed, folder = self.install(server)
                self.assertEqual(lines, [FOUND, SIGNATURE_OK] + why(server) + self.written)
                self.assertTrue(installed)
                self.assertEqual(folder, self.new)

    def test_files_received_from_the_first_server_are_not_asked_again(self):
        last = self.order[-1]
        with self.serve(behaviours={last: reply(404, b"weg")}) as first, self.serve() as second:
            lines, installed, folder = self.install(first, second)
        self.assertEqual(lines, [FOUND, SIGNATURE_OK,
                                 f"Ophalen van {self.url(first, last)} mislukt: status 404",
                                 f"Downloaden van {last} mislukt", FOUND, SIGNATURE_OK]
                         + self.reused(self.order[:-1]) + self.written)
        self.assertTrue(installed)
        self.assertEqual(folder, self.new)
        self.assertEqual([r.line.split()[1] for r in second.requests],
                         ["/update/manifest.json", "/update/manifest.sig", f"/update/{last}"])

    def test_bytes_thrown_away_on_one_server_start_again_on_the_next(self):
        at = SIZE // 2
        before = self.order[:self.order.index(BIG)]
        cases = {
            # Right start and total, other bytes: refused by the hash once whole.
            "other bytes": ([{"upto": at}, {"other": True}],
                            lambda s: [self.cut(s, at), self.resumed(s, at), HASH_REFUSED]),
            "runs past its size": ([{"length": None, "extra": 1 << 20}],
                                   lambda s: [self.failed(s, f"groter dan {SIZE} bytes"), BIG_FAILED]),
        }
        for case, (faults, why) in cases.items():
            with self.subTest(case), self.serve(faults) as first, self.serve() as second:
                lines, installed, folder = self.install(first, second)
                self.assertEqual(lines, [FOUND, SIGNATURE_OK] + why(first) + [FOUND, SIGNATURE_OK]
                                 + self.reused(before) + self.written)
                self.assertTrue(installed)
                self.assertEqual(folder, self.new)
                asked = [r for r in second.requests if r.line.split()[1] == f"/update/{BIG}"]
                self.assertEqual(len(asked), 1)
                self.assertNotIn("Range", dict(asked[0].headers))
                self.assertEqual(second.sent(f"/update/{BIG}"), SIZE)


if __name__ == "__main__":
    unittest.main()
