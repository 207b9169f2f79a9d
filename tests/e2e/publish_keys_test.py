"""tolbex-publish keygen and sign on the host: outputs checked with openssl, and every
error leaves no output and no temporary file behind. The tool is releases.publish_tool()'s
(TOLBEX_PUBLISH, as ctest sets it).
"""
import fcntl
import os
import select
import signal
import stat
import subprocess
import tempfile
import termios
import time
import unittest
from pathlib import Path

from bounds import bound
from releases import DEMO_KEY_1 as DEMO_KEY
from releases import demo_files, publish_tool

TOOL = str(publish_tool())
PASSPHRASE_VARIABLE = "TOLBEX_KEY_PASSPHRASE"


def run(*args, passphrase=None):
    """The tool with no terminal to ask on (its own session), and with passphrase as
    TOLBEX_KEY_PASSPHRASE when it is not None."""
    env = {k: v for k, v in os.environ.items() if k != PASSPHRASE_VARIABLE}
    if passphrase is not None:
        env[PASSPHRASE_VARIABLE] = passphrase
    return subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=bound(60), env=env, start_new_session=True)


def blob_of(key, passphrase=None):
    """The installer's public blob of a key file, as openssl reads it."""
    passin = ["-passin", f"pass:{passphrase}"] if passphrase is not None else []
    der = subprocess.run(["openssl", "pkey", "-in", key, *passin, "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return "4543533120000000" + der[-64:].hex()


def verifies(key, manifest, passphrase=None, signature=None):
    """Whether openssl accepts signature (default MANIFEST.sig, raw r||s in hex) of manifest
    under the public half of key."""
    signature = Path(signature or str(manifest) + ".sig")
    passin = ["-passin", f"pass:{passphrase}"] if passphrase is not None else []
    with tempfile.TemporaryDirectory(prefix="tolbex-verify-") as scratch:
        pub, der = Path(scratch, "pub.pem"), Path(scratch, "sig.der")
        pub.write_bytes(subprocess.run(["openssl", "pkey", "-in", key, *passin, "-pubout"],
                                       capture_output=True, check=True).stdout)
        der.write_bytes(der_signature(bytes.fromhex(signature.read_text())))
        verify = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub, "-signature", der,
                                 manifest], capture_output=True, text=True)
    return verify.stdout.strip() == "Verified OK"


class Terminal:
    """The tool run with a new pseudo-terminal as its controlling terminal, as an operator
    types at one: .expect(prompt) waits until the terminal shows text ending in prompt and
    says whether echo was off then, .type(text) types, .end() waits for the exit and gives
    (exit code, stdout, stderr, whether echo is on again). .shown is all the terminal showed.
    """

    def __init__(self, *args):
        self.master, self.slave = os.openpty()
        env = {k: v for k, v in os.environ.items() if k != PASSPHRASE_VARIABLE}
        self.proc = subprocess.Popen(
            [TOOL] + [str(a) for a in args], stdin=self.slave, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.shown = ""

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def expect(self, prompt):
        give_up = time.monotonic() + bound(10)
        while not self.shown.endswith(prompt):
            if time.monotonic() > give_up or self.proc.poll() is not None and not self._read(0):
                raise AssertionError(f"no prompt {prompt!r}; the terminal showed {self.shown!r}")
            self._read(0.2)
        return not self.echo_on()

    def type(self, text):
        os.write(self.master, text.encode())

    def end(self):
        out, err = self.proc.communicate(timeout=bound(30))
        while self._read(0):
            pass
        echo = self.echo_on()
        os.close(self.master)
        os.close(self.slave)
        return self.proc.returncode, out, err, echo

    def _read(self, seconds):
        if not select.select([self.master], [], [], seconds)[0]:
            return False
        self.shown += os.read(self.master, 4096).decode()
        return True


def tree(folder):
    """Every path below folder with its bytes, to show that nothing was written."""
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None
            for p in sorted(Path(folder).rglob("*"))}


def der_signature(raw):
    """The DER form openssl verifies, from raw r||s."""
    def integer(value):
        body = value.lstrip(b"\0") or b"\0"
        if body[0] & 0x80:
            body = b"\0" + body
        return b"\x02" + bytes([len(body)]) + body
    seq = integer(raw[:32]) + integer(raw[32:])
    return b"\x30" + bytes([len(seq)]) + seq


def plain_key_warning(subcommand, key):
    return (f"tolbex-publish {subcommand}: warning: {key} is not encrypted; whoever copies it "
            "can sign releases (keygen makes an encrypted key)\n")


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

    def test_keygen_encrypts_the_key_under_the_passphrase_and_prints_its_blob(self):
        key = self.dir / "new.pem"
        result = run("keygen", key, passphrase="correct horse")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(stat.S_IMODE(key.stat().st_mode), 0o600)
        self.assertEqual(listing(self.dir), ["manifest.json", "new.pem"])
        self.assertTrue(key.read_text().startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"))
        # PKCS#8 under PBES2: scrypt with N = 2^14, r = 8, p = 5 and a 16-byte salt, AES-256.
        parsed = subprocess.run(["openssl", "asn1parse", "-in", key], capture_output=True,
                                text=True, check=True).stdout
        fields = [line.split(":", 3)[-1].strip() for line in parsed.splitlines()]
        self.assertEqual([f for f in fields if f in ("PBES2", "scrypt", "aes-256-cbc")],
                         ["PBES2", "scrypt", "aes-256-cbc"])
        self.assertIn("4000\n", parsed.split(":scrypt", 1)[1])
        self.assertRegex(parsed, r"OCTET STRING +\[HEX DUMP\]:[0-9A-F]{32}\n.*INTEGER +:4000\n"
                         r".*INTEGER +:08\n.*INTEGER +:05\n")
        # Nothing opens it without the passphrase; openssl does with it.
        self.assertNotEqual(subprocess.run(["openssl", "pkey", "-in", key, "-passin", "pass:wrong",
                                            "-noout"], capture_output=True).returncode, 0)
        self.assertEqual(result.stdout, blob_of(key, "correct horse") + "\n")

    def test_keygen_no_passphrase_writes_a_plain_key_that_sign_and_release_warn_about(self):
        key = self.dir / "plain.pem"
        result = run("keygen", "--no-passphrase", key, passphrase="ignored")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(stat.S_IMODE(key.stat().st_mode), 0o600)
        self.assertTrue(key.read_text().startswith("-----BEGIN EC PRIVATE KEY-----\n"))
        self.assertEqual(result.stdout, blob_of(key) + "\n")
        signed = run("sign", key, self.manifest)
        self.assertEqual((signed.returncode, signed.stderr), (0, plain_key_warning("sign", key)))
        self.assertTrue(verifies(key, self.manifest))
        files = demo_files(self.dir / "in", b"MZ launcher " * 8)
        made = run("release", "--version", "3.0.0", "--key", key, "--out", self.dir / "site",
                   *[self.dir / "in" / name for name in files])
        self.assertEqual((made.returncode, made.stderr), (0, plain_key_warning("release", key)))

    def test_sign_and_release_take_the_passphrase_from_a_file_or_the_environment(self):
        key = self.dir / "key.pem"
        self.assertEqual(run("keygen", key, passphrase="s3cret pass").returncode, 0)
        (self.dir / "lf").write_text("s3cret pass\nsecond line is not read\n")
        (self.dir / "crlf").write_bytes(b"s3cret pass\r\n")
        (self.dir / "bare").write_bytes(b"s3cret pass")
        for what, options, passphrase in [
            ("environment", [], "s3cret pass"),
            ("file with LF", ["--passphrase-file", self.dir / "lf"], None),
            ("file with CR LF", ["--passphrase-file", self.dir / "crlf"], None),
            ("file without a line end", ["--passphrase-file", self.dir / "bare"], None),
            ("the file before the environment", ["--passphrase-file", self.dir / "lf"], "wrong"),
        ]:
            with self.subTest(what):
                signature = Path(str(self.manifest) + ".sig")
                signature.unlink(missing_ok=True)
                result = run("sign", *options, key, self.manifest, passphrase=passphrase)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(verifies(key, self.manifest, "s3cret pass"))
        files = demo_files(self.dir / "in", b"MZ launcher " * 8)
        made = run("release", "--version", "3.0.0", "--key", key, "--passphrase-file",
                   self.dir / "lf", "--out", self.dir / "site",
                   *[self.dir / "in" / name for name in files])
        self.assertEqual((made.returncode, made.stderr), (0, ""))
        self.assertTrue(verifies(key, self.dir / "site" / "update" / "manifest.json",
                                 "s3cret pass", self.dir / "site" / "update" / "manifest.sig"))

    def test_a_missing_empty_or_wrong_passphrase_fails_in_one_line_and_writes_nothing(self):
        key = self.dir / "key.pem"
        self.assertEqual(run("keygen", key, passphrase="right").returncode, 0)
        (self.dir / "empty-file").write_bytes(b"\n")
        (self.dir / "long-file").write_bytes(b"x" * 1024)
        (self.dir / "in").mkdir()
        demo_files(self.dir / "in", b"MZ launcher " * 8)
        inputs = sorted((self.dir / "in").iterdir())
        before = tree(self.dir)
        no_terminal = ("no passphrase: no terminal to ask on; give --passphrase-file FILE or set "
                       "TOLBEX_KEY_PASSPHRASE")
        cases = [
            ("wrong", [], "wrong", f"wrong passphrase for {key}"),
            ("empty variable", [], "", "the passphrase is empty"),
            ("empty file", ["--passphrase-file", self.dir / "empty-file"], "right",
             "the passphrase is empty"),
            ("file too long", ["--passphrase-file", self.dir / "long-file"], None,
             f"the passphrase is longer than 1023 bytes ({self.dir / 'long-file'})"),
            ("missing file", ["--passphrase-file", self.dir / "none"], "right",
             f"cannot read passphrase file {self.dir / 'none'}: No such file or directory"),
            ("no terminal and no passphrase given", [], None, no_terminal),
        ]
        for name, options, passphrase, message in cases:
            for subcommand, args in [
                ("sign", options + [key, self.manifest]),
                ("release", ["--version", "3.0.0", "--key", key, "--out", self.dir / "site"]
                 + options + inputs),
            ]:
                with self.subTest(f"{subcommand}: {name}"):
                    result = run(subcommand, *args, passphrase=passphrase)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (1, "", f"tolbex-publish {subcommand}: {message}\n"))
                    self.assertEqual(tree(self.dir), before)

    def test_keygen_refuses_an_empty_or_missing_passphrase_and_writes_nothing(self):
        (self.dir / "empty-file").write_bytes(b"")
        key = self.dir / "new.pem"
        empty = ("an empty passphrase leaves the key unprotected; give one, or --no-passphrase "
                 "for a plain key; no key written")
        no_terminal = ("no passphrase: no terminal to ask on; give --passphrase-file FILE or set "
                       "TOLBEX_KEY_PASSPHRASE; no key written")
        for name, options, passphrase, code, message in [
            ("empty variable", [], "", 1, empty),
            ("empty file", ["--passphrase-file", self.dir / "empty-file"], None, 1, empty),
            ("no terminal and no passphrase given", [], None, 1, no_terminal),
            ("both --no-passphrase and a file",
             ["--no-passphrase", "--passphrase-file", self.dir / "empty-file"], None, 2,
             "--no-passphrase and --passphrase-file contradict each other (see --help)"),
            ("--passphrase-file without a value", ["--passphrase-file"], None, 2,
             "expects one KEYFILE (see --help)"),
        ]:
            with self.subTest(name):
                result = run("keygen", *options, key, passphrase=passphrase)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (code, "", f"tolbex-publish keygen: {message}\n"))
                self.assertEqual(listing(self.dir), ["empty-file", "manifest.json"])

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
                # Only a key that was loaded (the demo key is plain) is warned about.
                warned = plain_key_warning("sign", DEMO_KEY) if args[0] == DEMO_KEY and \
                    "manifest" not in name else ""
                self.assertEqual(result.stderr, warned + f"tolbex-publish sign: {message}\n")
                self.assertEqual(listing(self.dir), before)

    def test_keygen_asks_twice_and_sign_once_on_the_terminal_without_echo(self):
        key = self.dir / "typed.pem"
        keygen = Terminal("keygen", key)
        self.assertTrue(keygen.expect(f"Passphrase for the new key {key}: "))
        keygen.type("typed secret\n")
        self.assertTrue(keygen.expect("The same passphrase again: "))
        keygen.type("typed secret\n")
        code, out, err, echo = keygen.end()
        self.assertEqual((code, err, echo), (0, "", True))
        self.assertEqual(out, blob_of(key, "typed secret") + "\n")
        self.assertNotIn("typed secret", keygen.shown)

        sign = Terminal("sign", key, self.manifest)
        self.assertTrue(sign.expect(f"Passphrase for {key}: "))
        sign.type("typed secret\n")
        code, out, err, echo = sign.end()
        self.assertEqual((code, out, err, echo), (0, "", "", True))
        self.assertTrue(verifies(key, self.manifest, "typed secret"))
        self.assertEqual(sign.shown, f"Passphrase for {key}: \r\n")

    def test_the_terminal_gets_its_echo_back_on_every_way_out(self):
        key = self.dir / "key.pem"
        self.assertEqual(run("keygen", key, passphrase="right").returncode, 0)
        before = tree(self.dir)
        # keygen: two passphrases that differ, an empty one; sign: a wrong one; and Ctrl-C,
        # Ctrl-\ and a kill while the passphrase is being typed.
        new = f"Passphrase for the new key {self.dir / 'new.pem'}: "
        again = "The same passphrase again: "
        asks = f"Passphrase for {key}: "
        for name, args, steps, code, message in [
            ("keygen, the two differ", ["keygen", self.dir / "new.pem"],
             [(new, "one\n"), (again, "two\n")], 1,
             "tolbex-publish keygen: the two passphrases differ; no key written\n"),
            ("keygen, empty", ["keygen", self.dir / "new.pem"], [(new, "\n")], 1,
             "tolbex-publish keygen: an empty passphrase leaves the key unprotected; give one, "
             "or --no-passphrase for a plain key; no key written\n"),
            ("sign, wrong", ["sign", key, self.manifest], [(asks, "wrong\n")], 1,
             f"tolbex-publish sign: wrong passphrase for {key}\n"),
            ("sign, Ctrl-C", ["sign", key, self.manifest], [(asks, "half\x03")], -signal.SIGINT, ""),
            ("keygen, Ctrl-\\", ["keygen", self.dir / "new.pem"], [(new, "one\n"), (again, "\x1c")],
             -signal.SIGQUIT, ""),
            ("sign, killed", ["sign", key, self.manifest], [(asks, signal.SIGTERM)],
             -signal.SIGTERM, ""),
        ]:
            with self.subTest(name):
                terminal = Terminal(*args)
                for prompt, answer in steps:
                    self.assertTrue(terminal.expect(prompt), "echo is on at the prompt")
                    if isinstance(answer, str):
                        terminal.type(answer)
                    else:
                        terminal.proc.send_signal(answer)
                code_seen, out, err, echo = terminal.end()
                self.assertEqual((code_seen, out, err, echo), (code, "", message, True))
                self.assertEqual(tree(self.dir), before)

    def test_usage_and_help(self):
        for args, code, stream, start in [
            (["--help"], 0, "stdout", "usage: tolbex-publish SUBCOMMAND"),
            (["keygen", "--help"], 0, "stdout",
             "usage: tolbex-publish keygen [--passphrase-file FILE | --no-passphrase] KEYFILE\n"),
            (["sign", "-h"], 0, "stdout",
             "usage: tolbex-publish sign [--passphrase-file FILE] KEYFILE MANIFEST\n"),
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
