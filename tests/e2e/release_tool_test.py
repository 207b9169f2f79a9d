"""tolbex-publish release and check on the host: a release checks out, each refusal of
`release` leaves nothing behind, and `check` finds what was changed after signing."""
import hashlib
import json
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from bounds import bound
from releases import DEMO_BLOB_1, DEMO_BLOB_2, DEMO_KEY_1, DEMO_KEY_2, demo_files, publish_release, publish_tool

LAUNCHER = b"MZ demo launcher " * 8
MANIFEST_LIMIT = 1048576
MIB = 1048576
# The core of these releases: three 1 MiB pieces, the last of 1,000 bytes.
CORE = bytes(range(256)) * (2 * MIB // 256) + b"core" * 250


def piece_hashes(data):
    """The manifest's "piece_sha256" text of data: the SHA-256 of each 1 MiB piece."""
    pieces = [data[i:i + MIB] for i in range(0, len(data), MIB)] or [b""]
    return "".join(hashlib.sha256(piece).hexdigest() for piece in pieces)


def resign(update, manifest):
    """Writes manifest into the release folder update, signed with demo key 1."""
    (update / "manifest.json").write_bytes(manifest)
    subprocess.run([str(publish_tool()), "sign", DEMO_KEY_1, update / "manifest.json"],
                   check=True, capture_output=True, timeout=bound(60))
    (update / "manifest.json.sig").replace(update / "manifest.sig")


def check(tool, release, *extra, keys=(DEMO_BLOB_1,)):
    args = [str(tool), "check", str(release)] + [a for k in keys for a in ("--key", k)]
    return subprocess.run(args + list(extra), capture_output=True, text=True,
                          timeout=bound(60))


class ReleaseTool(unittest.TestCase):
    def setUp(self):
        self.tool = publish_tool()
        self.work = Path(tempfile.mkdtemp(prefix="tolbex-release-tool-"))
        self.files = demo_files(self.work / "in", LAUNCHER)
        self.files["tolbex_core.dll"] = CORE
        (self.work / "in" / "tolbex_core.dll").write_bytes(CORE)
        self.paths = sorted((self.work / "in").iterdir())
        self.out = self.work / "out"

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def release(self, paths=None, **kwargs):
        return publish_release(self.tool, self.out, self.paths if paths is None else paths, **kwargs)

    def test_release_then_check_round_trip(self):
        # Beside the core of three pieces, a file of exactly one piece.
        one_piece = self.work / "one" / "Vonkel.dll"
        one_piece.parent.mkdir()
        one_piece.write_bytes(b"v" * MIB)
        self.files["Vonkel.dll"] = b"v" * MIB
        made = self.release(paths=self.paths + [one_piece])
        self.assertEqual(made.returncode, 0, made.stderr)
        update = self.out / "update"
        self.assertEqual(sorted(p.name for p in self.out.iterdir()), ["update"])
        self.assertEqual(sorted(p.name for p in update.iterdir()),
                         sorted(["manifest.json", "manifest.sig"] + list(self.files)))
        raw = (update / "manifest.json").read_bytes()
        manifest = json.loads(raw)
        self.assertEqual(list(manifest), ["version", "files", "sha256", "sizes", "piece_sha256"])
        self.assertEqual(manifest["version"], 300)
        self.assertEqual(manifest["files"], [p.name for p in self.paths + [one_piece]])
        self.assertEqual(list(manifest["sizes"]), manifest["files"])
        self.assertEqual(list(manifest["piece_sha256"]), manifest["files"])
        for name, data in self.files.items():
            self.assertEqual((update / name).read_bytes(), data)
            self.assertEqual(manifest["sha256"][name], hashlib.sha256(data).hexdigest())
            self.assertEqual(manifest["sizes"][name], str(len(data)))
            self.assertEqual(manifest["piece_sha256"][name], piece_hashes(data))
        self.assertEqual(len(manifest["piece_sha256"]["tolbex_core.dll"]), 3 * 64)
        self.assertEqual(manifest["piece_sha256"]["Vonkel.dll"], manifest["sha256"]["Vonkel.dll"])
        # An older installer's scanners take the first occurrence of each key and end an
        # object at its first "}": each newer object must start after the one before it
        # closes, and no key read before it may occur in it or after it ("sha256" with
        # its quotes is not in "piece_sha256").
        known, previous = [b'"version"', b'"files"', b'"sha256"'], b'"sha256"'
        for key in (b'"sizes"', b'"piece_sha256"'):
            at = raw.index(key)
            self.assertLess(raw.index(b"}", raw.index(previous)), at)
            for older in known:
                self.assertNotIn(older, raw[at:])
            known.append(key)
            previous = key
        self.assertRegex((update / "manifest.sig").read_text(), r"^[0-9a-f]{128}\n$")

        checked = check(self.tool, self.out)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        lines = checked.stdout.splitlines()
        self.assertIn("ok       manifest.sig: ok (key 1)", lines)
        self.assertIn("ok       version 3.0.0 (300)", lines)
        for name, data in self.files.items():
            self.assertIn(f"ok       {name} ({len(data)} bytes)", lines)
        # A signature by key 1 is refused when only key 2 is trusted; accepted after it.
        self.assertEqual(check(self.tool, self.out, keys=(DEMO_BLOB_2,)).returncode, 1)
        self.assertEqual(check(self.tool, self.out, keys=(DEMO_BLOB_2, DEMO_BLOB_1)).returncode, 0)

    def test_check_finds_changes_made_after_signing(self):
        self.assertEqual(self.release().returncode, 0)
        update = self.out / "update"
        signed = (update / "manifest.json").read_bytes()
        ini = len(self.files["tolbex.ini"])

        def padded(size):  # the manifest with white space after it, which no scanner reads
            return signed + b" " * (size - len(signed))

        core = bytearray(CORE)
        core[2 * MIB + 500] ^= 1  # one byte of the last piece
        ini_pieces = piece_hashes(self.files["tolbex.ini"])
        core_pieces = piece_hashes(CORE)
        other_piece = core_pieces[:64] + piece_hashes(b"x")[:64] + core_pieces[128:]

        def with_pieces(old, new):  # the signed manifest with one "piece_sha256" value changed
            at = signed.index(b'"piece_sha256"')
            return signed[:at] + signed[at:].replace(old.encode(), new.encode())

        def differs(name, found, piece, last):
            return (f"REFUSED  {name}: sha256 differs from the manifest: expected "
                    f"{hashlib.sha256(self.files[name]).hexdigest()}, found "
                    f"{hashlib.sha256(found).hexdigest()}; the first wrong piece is piece {piece} "
                    f"(counting from 0), bytes {piece * MIB} to {last}")

        cases = [
            # Another file of the signed length: only its hashes tell, from its one piece on.
            ("tolbex.ini", lambda: (update / "tolbex.ini").write_bytes(b"x" * ini),
             differs("tolbex.ini", b"x" * ini, 0, ini - 1),
             ("tolbex.ini", {"status": "refused", "size": ini, "sizes": "ok", "sha256": "differs",
                             "piece_sha256": "differs", "first_wrong_piece": 0,
                             "first_wrong_piece_start": 0})),
            # One byte flipped in the last of three pieces: that piece is named.
            ("a byte of a later piece", lambda: (update / "tolbex_core.dll").write_bytes(core),
             differs("tolbex_core.dll", bytes(core), 2, len(CORE) - 1),
             ("tolbex_core.dll", {"status": "refused", "sha256": "differs",
                                  "piece_sha256": "differs", "first_wrong_piece": 2,
                                  "first_wrong_piece_start": 2 * MIB})),
            # Signed piece hashes that do not fit the signed size: refused, though the
            # installer would fall back on the whole hash.
            ("piece hashes a digit short",
             lambda: resign(update, with_pieces(ini_pieces, ini_pieces[1:])),
             f"REFUSED  tolbex.ini: piece_sha256 has 63 characters, expected 64 (64 hex digits "
             f"for each 1 MiB piece of {ini} bytes)",
             ("tolbex.ini", {"status": "refused", "sha256": "ok", "piece_sha256": "does not fit",
                             "first_wrong_piece": None})),
            # A signed piece hash that no piece has, under a whole hash that passes.
            ("a wrong piece hash", lambda: resign(update, with_pieces(core_pieces, other_piece)),
             f"REFUSED  tolbex_core.dll: piece 1 (counting from 0), bytes {MIB} to {2 * MIB - 1} "
             "differs from its piece_sha256 though the sha256 matches",
             ("tolbex_core.dll", {"status": "refused", "sha256": "ok", "piece_sha256": "differs",
                                  "first_wrong_piece": 1, "first_wrong_piece_start": MIB})),
            ("tolbex_core.dll", lambda: (update / "tolbex_core.dll").unlink(),
             "REFUSED  tolbex_core.dll: missing from the release folder",
             ("tolbex_core.dll", {"status": "refused", "size": None, "sha256": "not checked",
                                  "problem": "missing from the release folder"})),
            ("manifest.json", lambda: (update / "manifest.json").write_bytes(
                (update / "manifest.json").read_bytes().replace(b"\n", b"\r\n")),
             "REFUSED  manifest.sig: does not verify under the given keys",
             ("signature", {"valid": False, "key_slot": None,
                            "problem": "does not verify under the given keys"})),
            ("manifest.sig", lambda: (update / "manifest.sig").write_text("ab" * 64 + "\n" + " " * 200),
             "REFUSED  manifest.sig: not 1 to 256 bytes (329)",
             ("signature", {"valid": False, "problem": "not 1 to 256 bytes (329)"})),
            # Signed, the right file, the wrong size: refused on the size, before its hash.
            ("signed size", lambda: resign(update, signed.replace(
                f'"tolbex.ini": "{ini}"'.encode(), f'"tolbex.ini": "{ini + 1}"'.encode())),
             f"REFUSED  tolbex.ini: size {ini}, signed {ini + 1}",
             ("tolbex.ini", {"status": "refused", "size": ini, "signed_size": ini + 1,
                             "sizes": "differs", "sha256": "not checked"})),
            ("manifest over 1 MiB", lambda: resign(update, padded(MANIFEST_LIMIT + 1)),
             f"REFUSED  manifest.json: {MANIFEST_LIMIT + 1} bytes, over the 1 MiB cap",
             ("manifest", {"status": "refused", "size": None,
                           "problem": f"{MANIFEST_LIMIT + 1} bytes, over the 1 MiB cap"})),
        ]

        pristine = self.work / "pristine"
        shutil.copytree(self.out, pristine)
        for what, tamper, verdict, (part, finding) in cases:
            with self.subTest(what):
                shutil.rmtree(self.out)
                shutil.copytree(pristine, self.out)
                tamper()
                checked = check(self.tool, self.out)
                self.assertEqual(checked.returncode, 1)
                self.assertIn(verdict, checked.stdout.splitlines())
                # The same finding for a monitor: the failed source, and the one part.
                as_json = check(self.tool, self.out, "--json")
                self.assertEqual((as_json.returncode, as_json.stderr), (1, ""))
                report = json.loads(as_json.stdout)
                self.assertEqual((report["verdict"], report["same_release"]), ("failed", None))
                (source,) = report["sources"]
                self.assertEqual((source["kind"], source["reachable"], source["verdict"]),
                                 ("folder", True, "failed"))
                found = source[part] if part in ("signature", "manifest") else \
                    next(f for f in source["files"] if f["name"] == part)
                self.assertEqual({k: found[k] for k in finding}, finding)
        # A manifest of exactly 1 MiB is within the cap.
        shutil.rmtree(self.out)
        shutil.copytree(pristine, self.out)
        resign(update, padded(MANIFEST_LIMIT))
        checked = check(self.tool, self.out)
        self.assertEqual(checked.returncode, 0, checked.stdout)

    def test_check_json_is_ascii_whatever_the_manifest_names_and_names_the_key_slot(self):
        # A name with a byte above 0x7f, a quote-free oddity the scanners take as it is,
        # in a manifest signed by key 2: the document stays ASCII and parses.
        update = self.out / "update"
        update.mkdir(parents=True)
        launcher = hashlib.sha256(LAUNCHER).hexdigest()
        (update / "tolbex_launcher.exe").write_bytes(LAUNCHER)
        (update / "manifest.json").write_bytes(
            b'{"version": 301, "files": ["tolbex_launcher.exe", "tolbex\xe9\\x.dll"], '
            b'"sha256": {"tolbex_launcher.exe": "' + launcher.encode() + b'"}}\n')
        signed = subprocess.run([str(self.tool), "sign", DEMO_KEY_2, update / "manifest.json"],
                                capture_output=True, timeout=bound(60))
        self.assertEqual(signed.returncode, 0, signed.stderr)
        (update / "manifest.json.sig").rename(update / "manifest.sig")
        checked = subprocess.run([str(self.tool), "check", self.out, "--key", DEMO_BLOB_1,
                                  "--key", DEMO_BLOB_2, "--json"], capture_output=True,
                                 timeout=bound(60))
        self.assertEqual(checked.returncode, 1)
        report = json.loads(checked.stdout.decode("ascii"))
        (source,) = report["sources"]
        self.assertEqual((source["version"], source["version_number"]), ("3.0.1", 301))
        self.assertEqual(source["signature"], {"valid": True, "key_slot": 2, "problem": None})
        # A manifest without "sizes" and "piece_sha256" (as releases were made before them)
        # checks no size and no piece.
        self.assertEqual(source["files"], [
            {"name": "tolbex_launcher.exe", "status": "ok", "size": len(LAUNCHER),
             "signed_size": None, "sizes": "not signed", "sha256": "ok",
             "piece_sha256": "no entry", "first_wrong_piece": None,
             "first_wrong_piece_start": None, "problem": None},
            {"name": "tolbex\u00e9\\x.dll", "status": "refused", "size": None,
             "signed_size": None, "sizes": "not checked", "sha256": "not checked",
             "piece_sha256": "not checked", "first_wrong_piece": None,
             "first_wrong_piece_start": None, "problem": "not a file name the installer accepts"}])

    def test_refusals_leave_no_output(self):
        inp = self.work / "in"
        (inp / "tolbex_extra.dll").write_bytes(b"e" * 100)
        (inp / "x63").mkdir()
        (inp / "x63" / "Vonkel.dll").write_bytes(b"v" * 63)
        (inp / "dup").mkdir()
        (inp / "dup" / "TOLBEX.INI").write_bytes(b"d" * 100)
        (inp / "big").mkdir()
        with open(inp / "big" / "tolbex_telemetry.dll", "wb") as big:
            big.truncate(268435456 + 1)  # sparse: 256 MiB and a byte on paper only
        cases = [
            ("unknown name", dict(paths=self.paths + [inp / "tolbex_extra.dll"]),
             "'tolbex_extra.dll' is not a file name the installer accepts"),
            ("name twice", dict(paths=self.paths + [inp / "dup" / "TOLBEX.INI"]),
             "'TOLBEX.INI' is given twice"),
            ("63 bytes", dict(paths=self.paths + [inp / "x63" / "Vonkel.dll"]), "under 64 bytes"),
            ("256 MiB and a byte", dict(paths=self.paths + [inp / "big" / "tolbex_telemetry.dll"]),
             "is over 256 MiB"),
            ("no launcher", dict(paths=[p for p in self.paths if p.name != "tolbex_launcher.exe"]),
             "no tolbex_launcher.exe among the files"),
        ]
        cases += [(f"version {v}", dict(version=v), "has no installer number")
                  for v in ("3.10.0", "0.9.9", "03.0.0", "3.0", "3.0.0.0", "21474836.4.8", "x.0.0")]
        for what, kwargs, message in cases:
            with self.subTest(what):
                made = self.release(**kwargs)
                self.assertEqual(made.returncode, 1)
                self.assertIn(message, made.stderr)
                self.assertFalse(self.out.exists(), "output left behind")

    def test_accepted_edges(self):
        inp = self.work / "in"
        (inp / "x64").mkdir()
        (inp / "x64" / "Vonkel.dll").write_bytes(b"v" * 64)
        (inp / "cap").mkdir()
        with open(inp / "cap" / "tolbex_telemetry.dll", "wb") as cap:
            cap.truncate(268435456)  # sparse: exactly 256 MiB, the largest file allowed
        no_launcher = [p for p in self.paths if p.name != "tolbex_launcher.exe"]
        cases = [
            ("64 bytes", dict(paths=self.paths + [inp / "x64" / "Vonkel.dll"]), ()),
            ("exactly 256 MiB", dict(paths=self.paths + [inp / "cap" / "tolbex_telemetry.dll"]), ()),
            ("largest version", dict(version="21474836.4.7"), ()),
            ("without launcher", dict(paths=no_launcher, extra=["--without-launcher"]),
             ("--without-launcher",)),
        ]
        for what, kwargs, check_extra in cases:
            with self.subTest(what):
                shutil.rmtree(self.out, ignore_errors=True)
                made = self.release(**kwargs)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(check(self.tool, self.out, *check_extra).returncode, 0)
        self.assertEqual(check(self.tool, self.out).returncode, 1)  # the launcher is missing

    def test_an_existing_release_stays_untouched(self):
        self.assertEqual(self.release().returncode, 0)
        before = {p: p.read_bytes() for p in self.out.rglob("*") if p.is_file()}
        again = self.release(version="3.0.1")
        self.assertEqual(again.returncode, 1)
        self.assertIn("exists already", again.stderr)
        self.assertEqual({p: p.read_bytes() for p in self.out.rglob("*") if p.is_file()}, before)


if __name__ == "__main__":
    unittest.main()
