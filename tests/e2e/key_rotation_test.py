"""The rotation of the first manifest key as docs/operators.md (Keys, Rotation) has it,
rehearsed through the real TolbexSetup.exe, --proef, against nginx on the demo ports, with
releases made as a CI job makes them: encrypted keys, the passphrase from a file.

The demo build stands for the new installer of step 2: its first key is the new first
key (demo key 1) and its second the old second key (demo key 2). The old first key, which
only installers from before the rotation trust, is a fresh key of keygen's; those
installers are asked through `check` with their two keys (release_check_agrees_test pins
that check and the installer agree).

    step 3  releases signed with the second key: the new installer installs them, and
            check says key slot 2 under both the old and the new pair of keys;
    step 4  releases signed with the new first key: the new installer installs them and
            check says key slot 1; the old installers' pair refuses them, which is why
            step 4 waits until those are out of use;
    after   a release signed with the retired old first key: the new installer refuses it.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from bounds import bound
from harness import Build
from releases import DEMO_BLOB_1, DEMO_BLOB_2, DEMO_KEY_1, DEMO_KEY_2, demo_files, \
    publish_release, publish_tool
from servers import Nginx, TestPki, trust_test_ca
from test_mode import expected_report, run_test_mode

PASSPHRASE = "rotation rehearsal"


class KeyRotationRehearsal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = Build()
        trust_test_ca(cls.build)
        cls.ca = TestPki(cls.build).ca_pem
        cls.tool = publish_tool(cls.build)
        cls.work = Path(tempfile.mkdtemp(prefix="tolbex-rotation-"))
        cls.passphrase_file = cls.work / "passphrase"
        cls.passphrase_file.write_text(PASSPHRASE + "\n")
        cls.new_first = cls.encrypted(DEMO_KEY_1, "new-first.pem")
        cls.second = cls.encrypted(DEMO_KEY_2, "second.pem")
        cls.old_first = cls.work / "old-first.pem"
        made = subprocess.run([str(cls.tool), "keygen", cls.old_first], capture_output=True,
                              text=True, timeout=bound(60), start_new_session=True,
                              env=dict(os.environ, TOLBEX_KEY_PASSPHRASE=PASSPHRASE))
        assert made.returncode == 0, made.stderr
        cls.old_first_blob = made.stdout.strip()
        cls.files = demo_files(cls.work / "files", cls.build.fake_launcher.read_bytes())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def encrypted(cls, plain, name):
        """The demo key as keygen writes a key: PKCS#8 under scrypt and AES-256."""
        key = cls.work / name
        subprocess.run(["openssl", "pkcs8", "-topk8", "-scrypt", "-in", plain, "-out", key,
                        "-passout", f"pass:{PASSPHRASE}"], check=True, capture_output=True)
        assert key.read_text().startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----")
        return key

    def release(self, version, key):
        """A release signed with key, the passphrase from a file as a CI job gives it."""
        out = self.work / f"release-{version}"
        made = publish_release(self.tool, out, sorted((self.work / "files").iterdir()),
                               version=version, key=key,
                               extra=("--passphrase-file", self.passphrase_file))
        self.assertEqual((made.returncode, made.stderr), (0, ""))
        return out

    def check(self, *keys):
        """check --json of both demo servers under keys, in the installer's slot order."""
        with_keys = [a for blob in keys for a in ("--key", blob)]
        checked = subprocess.run(
            [str(self.tool), "check", "https://localhost:39705", "http://localhost:39706",
             *with_keys, "--ca-file", str(self.ca), "--json"],
            capture_output=True, text=True, timeout=bound(120))
        report = json.loads(checked.stdout)
        self.assertEqual(checked.returncode, 0 if report["verdict"] == "passed" else 1)
        self.assertTrue(report["same_release"])
        return report

    def slots(self, report):
        return [source["signature"]["key_slot"] for source in report["sources"]]

    def installs(self, name):
        target = self.work / "install" / name
        target.mkdir(parents=True)
        code, lines = run_test_mode(target, self.build)
        installed = (target / "installer.txt").read_bytes() == expected_report(target)
        if installed:
            for file, data in self.files.items():
                self.assertEqual((target / "Tolbex" / file).read_bytes(), data)
        self.assertEqual(code, 0 if installed else 1, lines)
        return installed

    def test_rotating_the_first_key_keeps_every_installer_served(self):
        old_pair, new_pair = (self.old_first_blob, DEMO_BLOB_2), (DEMO_BLOB_1, DEMO_BLOB_2)

        with Nginx.demo(self.release("3.0.1", self.second), build=self.build):
            self.assertEqual(self.slots(self.check(*old_pair)), [2, 2])
            self.assertEqual(self.slots(self.check(*new_pair)), [2, 2])
            self.assertTrue(self.installs("step-3"), "a release signed with the second key")

        with Nginx.demo(self.release("3.0.2", self.new_first), build=self.build):
            self.assertEqual(self.slots(self.check(*new_pair)), [1, 1])
            refused = self.check(*old_pair)
            self.assertEqual(refused["verdict"], "failed")
            self.assertEqual([s["signature"]["problem"] for s in refused["sources"]],
                             ["does not verify under the given keys"] * 2)
            self.assertTrue(self.installs("step-4"), "a release signed with the new first key")

        with Nginx.demo(self.release("3.0.3", self.old_first), build=self.build):
            self.assertEqual(self.slots(self.check(*old_pair)), [1, 1])
            self.assertFalse(self.installs("retired"), "a release signed with the old first key")


if __name__ == "__main__":
    unittest.main()
