"""tolbex-publish keygen and sign on the host: outputs checked with openssl, and every
error leaves no output and no temporary file behind. The tool is releases.publish_tool()'s
(TOLBEX_PUBLISH, as ctest sets it).
"""
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from bounds import bound
from releases import DEMO_KEY_1 as DEMO_KEY
from releases import publish_tool

TOOL = str(publish_tool())


def run(*args):
    return subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=bound(60))


def der_signature(raw):
    """The DER form openssl verifies, from raw r||s."""
    def integer(value):
        body = value.lstrip(b"\0") or b"\0"
        if body[0] & 0x80:
            body = b"\0" + body
        return b"\x02" + bytes([len(body)]) + body
    seq = integer(raw[:32]) + integer(raw[32:])
    return b"\x30" + bytes([len(seq)]) + seq


def listing(folder):
    return sorted(p.name for p in Path(folder).iterdir())


class PublishTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tolbex-publish-")
        self.dir = Path(self.tmp.name)
        self.manifest = self.dir / "manifest.json"
        self.manifest.write_bytes(b'{"version": "3.0.0"}\r\n')

    def tearDown(self):
        self.tmp.cleanup()

    def test_keygen_writes_a_private_key_and_prints_its_blob(self):
        key = self.dir / "new.pem"
        result = run("keygen", key)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(key.stat().st_mode), 0o600)
        self.assertEqual(listing(self.dir), ["manifest.json", "new.pem"])
        der = subprocess.run(["openssl", "ec", "-in", key, "-pubout", "-outform", "DER"],
                             capture_output=True, check=True).stdout
        self.assertEqual(result.stdout, "4543533120000000" + der[-64:].hex() + "\n")

    def test_keygen_never_overwrites(self):
        key = self.dir / "taken.pem"
        key.write_text("precious")
        result = run("keygen", key)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"tolbex-publish keygen: {key} already exists; not overwritten\n")
        self.assertEqual(key.read_text(), "precious")
        self.assertEqual(result.stdout, "")

    def test_sign_writes_raw_r_s_that_openssl_accepts(self):
        old = self.dir / "manifest.json.sig"
        old.write_text("stale\n")
        result = run("sign", DEMO_KEY, self.manifest)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = old.read_text()
        self.assertRegex(text, r"^[0-9a-f]{128}\n$")
        self.assertEqual(listing(self.dir), ["manifest.json", "manifest.json.sig"])
        der = self.dir / "sig.der"
        der.write_bytes(der_signature(bytes.fromhex(text)))
        pub = subprocess.run(["openssl", "ec", "-in", DEMO_KEY, "-pubout"], capture_output=True,
                             check=True).stdout
        (self.dir / "pub.pem").write_bytes(pub)
        verify = subprocess.run(["openssl", "dgst", "-sha256", "-verify", self.dir / "pub.pem",
                                 "-signature", der, self.manifest], capture_output=True, text=True)
        self.assertEqual(verify.stdout.strip(), "Verified OK")

    def test_sign_fails_cleanly(self):
        garbage = self.dir / "garbage.pem"
        garbage.write_text("-----BEGIN EC PRIVATE KEY-----\nnot base64\n-----END EC PRIVATE KEY-----\n")
        p384 = self.dir / "p384.pem"
        subprocess.run(["openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", p384],
                       check=True, capture_output=True)
        rsa = self.dir / "rsa.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                        "-out", rsa], check=True, capture_output=True)
        folder = self.dir / "a-folder"
        folder.mkdir()
        blocked = self.dir / "blocked.json"
        blocked.write_bytes(b"{}")
        (self.dir / "blocked.json.sig").mkdir()  # the output name is taken by a folder
        before = listing(self.dir)
        cases = [
            ("missing key", [self.dir / "none.pem", self.manifest],
             f"cannot read key file {self.dir / 'none.pem'}: No such file or directory"),
            ("key is a folder", [folder, self.manifest], f"cannot read key file {folder}: Is a directory"),
            ("not a PEM key", [garbage, self.manifest], f"{garbage} is not a PEM private key"),
            ("P-384 key", [p384, self.manifest], f"{p384} is not an ECDSA P-256 (prime256v1) key"),
            ("RSA key", [rsa, self.manifest], f"{rsa} is not an ECDSA P-256 (prime256v1) key"),
            ("missing manifest", [DEMO_KEY, self.dir / "none.json"],
             f"cannot read manifest {self.dir / 'none.json'}: No such file or directory"),
            ("output name is a folder", [DEMO_KEY, blocked],
             f"cannot write {blocked}.sig: Is a directory"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                result = run("sign", *args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"tolbex-publish sign: {message}\n")
                self.assertEqual(listing(self.dir), before)

    def test_usage_and_help(self):
        for args, code, stream, start in [
            (["--help"], 0, "stdout", "usage: tolbex-publish SUBCOMMAND"),
            (["keygen", "--help"], 0, "stdout", "usage: tolbex-publish keygen KEYFILE\n"),
            (["sign", "-h"], 0, "stdout", "usage: tolbex-publish sign KEYFILE MANIFEST\n"),
            ([], 2, "stderr", "usage: tolbex-publish SUBCOMMAND"),
            (["publish"], 2, "stderr", "tolbex-publish: unknown subcommand 'publish'\n"),
            (["sign", DEMO_KEY], 2, "stderr", "tolbex-publish sign: expects KEYFILE and MANIFEST"),
            (["keygen"], 2, "stderr", "tolbex-publish keygen: expects one KEYFILE"),
        ]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, code)
                self.assertTrue(getattr(result, stream).startswith(start), getattr(result, stream))
        self.assertEqual(listing(self.dir), ["manifest.json"])


if __name__ == "__main__":
    unittest.main()
