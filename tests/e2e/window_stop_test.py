"""Stopping the busy window end to end under Xvfb, through the real exe, while a slow
server drips the release: Escape, the close box and the Stop button ask one question;
Yes ends the run within seconds with exit 0 and leaves nothing (a new folder gone, an
existing installation byte for byte, no shortcut, no launcher, one log line, no other
server asked), also while it waits for another installer of the folder; No lets the
installation complete."""
import os
import shutil
import time
import unittest

from bounds import bound
from harness import tree_digest
from releases import make_release
from servers import HostileServer, drip, reply, trust_test_ca
from window_support import (BUSY_VISIBLE, STOP_QUESTION, WindowCase, default_install_dir,
                            inspect, shortcut_paths, transfer_line, visible, wait_until,
                            win_install_dir)

STOPPED = "[installer] installatie gestopt"
# How long the large file of the release takes to drip.
DRIP_SECONDS = 12


class StopTheBusyWindow(WindowCase):
    def setUp(self):
        super().setUp()
        self.release = make_release(self.work / "site", {
            "tolbex_launcher.exe": self.build.fake_launcher.read_bytes(),
            "tolbex_core.dll": os.urandom(2 << 20)})

    def routes(self):
        """The release, its large file dripped over DRIP_SECONDS."""
        routes = {}
        for path in self.release.iterdir():
            body = path.read_bytes()
            routes[f"/update/{path.name}"] = (drip(body, len(body) // DRIP_SECONDS, 0.25)
                                              if len(body) > 1 << 20 else reply(200, body))
        return routes

    def press_install_and_wait_for_bytes(self):
        self.run_.keys("Return")
        busy = wait_until(lambda: (lambda v: v if "MB" in (transfer_line(v) or "") else None)(
            inspect("window", self.screen, self.build)), 30)
        self.assertIsNotNone(busy, "no bytes arrived")
        self.assertEqual(visible(busy), BUSY_VISIBLE)
        return busy

    def question(self):
        """The stop question's box, checked: caption, text, Yes and No."""
        box = inspect("box", self.screen, self.build, wait=20)
        self.assertIsNotNone(box, "no question")
        self.assertEqual(box["title"], "Tolbex")
        texts = [c["text"] for c in box["children"] if c["text"]]
        self.assertEqual([t for t in texts if "&" not in t], [STOP_QUESTION])
        self.assertEqual(len([t for t in texts if "&" in t]), 2, texts)
        return box

    def answer(self, key):
        self.run_.keys(key, title=None)
        self.assertTrue(wait_until(lambda: inspect("box", self.screen, self.build) is None, 20),
                        "the question stayed")

    def stop_with_yes(self):
        self.run_.keys("Escape")
        self.question()
        self.run_.keys("y", title=None)
        said = self.said = time.monotonic()
        self.assertEqual(self.run_.wait_exit(30), 0)
        return time.monotonic() - said

    def assert_nothing_started(self):
        lines = self.run_.log_lines()
        # The stop's line is the last, and the only one the stop adds.
        self.assertEqual((lines[-1], lines.count(STOPPED)), (STOPPED, 1), lines)
        self.assertFalse(any(line.startswith("[installer] klaar") for line in lines), lines)
        self.assertFalse(any(p.exists() for p in shortcut_paths(self.build)))
        self.assertFalse(self.record.exists())

    def test_yes_during_a_slow_download_ends_at_once_and_leaves_no_new_folder(self):
        # The first server (https 39705) drips; the second is up and asked only beside it
        # (its signed manifest, then pieces), never after the stop.
        trust_test_ca(self.build)
        first = HostileServer(self.routes(), port=39705, tls="localhost", lifetime=bound(120),
                              build=self.build)
        second = HostileServer(self.routes(), port=39706, lifetime=bound(120))
        with first, second:
            self.start()
            self.press_install_and_wait_for_bytes()
            took = self.stop_with_yes()
        self.assertLess(took, bound(6), "the stop took too long")
        self.assertEqual([r for r in second.requests if r.at >= self.said], [])
        # No run of its own: its manifest was asked once, beside the first server's run.
        self.assertLessEqual(len([r for r in second.requests
                                  if r.line.split()[1] == "/update/manifest.json"]), 1)
        self.assertFalse(default_install_dir(self.build).exists())
        self.assert_nothing_started()

    def test_yes_leaves_an_existing_installation_byte_for_byte(self):
        existing = self.build.user_folder("AppData", "Local", "Programs", "Bestaand", "Tolbex")
        existing.mkdir(parents=True, exist_ok=True)
        self.addCleanup(shutil.rmtree, existing.parent, ignore_errors=True)
        (existing / "tolbex_launcher.exe").write_bytes(b"an older launcher")
        (existing / "tolbex_core.dll").write_bytes(b"an older core")
        (existing / "tolbex.ini").write_bytes(b"[Tolbex]\r\nserver=old\r\n")
        before = tree_digest(existing)
        with HostileServer(self.routes(), port=39706, lifetime=bound(120)):
            self.start()
            self.assertIn("\\Bestaand\\Tolbex   (", self.run_.pick("Bestaand")["children"][1]["text"])
            self.assertTrue(self.run_.focus_button(1))
            self.press_install_and_wait_for_bytes()
            self.stop_with_yes()
        self.assertEqual(tree_digest(existing), before)
        self.assert_nothing_started()

    def test_yes_during_a_wait_for_another_installer_ends_it_without_a_folder(self):
        folder = win_install_dir(self.build)
        self.hold([self.build.path("tests/lock_holder.exe"), folder])
        self.start()
        self.run_.keys("Return")
        self.assertTrue(wait_until(lambda: transfer_line(
            inspect("window", self.screen, self.build)), 20), "the window did not wait")
        took = self.stop_with_yes()
        self.assertLess(took, bound(6), "the stop took too long")
        self.assertEqual(self.run_.log_lines(), [
            f"Een andere installatie is bezig in {folder}: even wachten", STOPPED])
        self.assertFalse(default_install_dir(self.build).exists())
        self.assert_nothing_started()

    def test_a_question_left_open_is_answered_by_the_installation_finishing(self):
        with HostileServer(self.routes(), port=39706, lifetime=bound(120)):
            self.start()
            self.press_install_and_wait_for_bytes()
            self.run_.keys("Escape")
            self.question()
            # Nobody answers: the files keep coming, the installation ends, and its end
            # closes the question.
            self.assertEqual(self.run_.wait_exit(120), 0)
        self.assert_installed()

    def test_escape_close_box_and_stop_ask_the_same_and_no_goes_on_to_the_end(self):
        with HostileServer(self.routes(), port=39706, lifetime=bound(120)):
            self.start()
            self.press_install_and_wait_for_bytes()
            # Escape, the close box, and Stop reached with Tab and pressed with the space
            # bar. Each time No.
            busy = inspect("window", self.screen, self.build)
            self.run_.keys("Escape")
            self.question()
            self.answer("Return")  # No is the default button
            self.click_close_box(busy)
            self.question()
            self.answer("n")
            self.assertTrue(self.run_.focus_button(2), "Stop never took the focus")
            self.run_.keys("space")
            self.question()
            self.answer("n")
            still = inspect("window", self.screen, self.build)
            self.assertEqual(visible(still), BUSY_VISIBLE)
            self.assertEqual(self.run_.wait_exit(120), 0)
        self.assert_installed()

    def assert_installed(self):
        lines = self.run_.log_lines()
        self.assertIn("[installer] klaar in " + win_install_dir(self.build), lines)
        self.assertNotIn(STOPPED, lines)
        self.assertTrue(all(p.exists() for p in shortcut_paths(self.build)))
        self.assertTrue(wait_until(self.record.exists, 30), "the launcher never started")


if __name__ == "__main__":
    unittest.main()
