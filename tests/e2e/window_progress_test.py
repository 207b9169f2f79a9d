"""The busy window's progress bar and transfer line end to end under Xvfb: servers that
drip a release slowly, the bar read through the window inspector (PBM_GETRANGE,
PBM_GETPOS) and the line's text while the files arrive. The bar runs as a marquee until
the manifest is accepted, then only moves forward and is near the end before the window
closes, while the line's megabytes move forward in both number forms; a first server
that fails halfway is left, and the second server's pieces continue the cut file from where
it stopped in the same run, and the line says both. Progress posts by another program (a wrong token,
or while the window is still choosing) move nothing, and the Choosing state keeps
exactly its four controls."""
import os
import re
import time
import unittest

from bounds import bound, deadline
from releases import make_release
from servers import HostileServer, delay, drip, reply, trust_test_ca, truncated
from window_support import (PROMPT, WindowCase, inspect, transfer_line, visible, wait_until,
                            win_install_dir)

BAR_CLASS = "msctls_progress32"
PBS_MARQUEE = 0x08
FULL = 1000
# How long each file of the release takes to drip.
DRIP_SECONDS = 5
# The line's megabytes received, Dutch half and English half.
# The line's megabytes received (and, with signed sizes, of the release's total), Dutch
# half and English half.
FIGURES = re.compile(r"^(?:Bestand \d+ van \d+: )?(\d+),(\d)(?: van \d+,\d)? MB.*\\n"
                     r"(?:File \d+ of \d+: )?(\d+)\.(\d)(?: of \d+\.\d)? MB")
RESUMED = re.compile(r"^Verbinding verbroken; bestand 2 gaat verder bij \d+,\d MB\\n"
                     r"Connection lost; file 2 continues at \d+\.\d MB$")
NEXT_SERVER = "Server 1 is mislukt; nu server 2...\\nServer 1 failed; trying server 2..."


def bar_of(view):
    bars = [c for c in view["children"] if c["class"] == BAR_CLASS] if view else []
    return bars[0] if bars else None


def progress_wparam(share, count):
    return str(count << 16 | share)


class ProgressBar(WindowCase):
    def setUp(self):
        super().setUp()
        self.release = make_release(self.work / "site", {
            "tolbex_launcher.exe": self.build.fake_launcher.read_bytes(),
            "tolbex_core.dll": os.urandom(2 << 20),
            "tolbex.ini": b"[Tolbex]\r\nserver=progress.tolbex.invalid\r\n" + b";" * 64 + b"\r\n"})

    def routes(self, manifest_delay=0, cut=None):
        """The release served: every file dripped over DRIP_SECONDS; cut names a file
        that stops halfway (its length announced, half of it sent, the connection shut)."""
        routes = {}
        for path in self.release.iterdir():
            body = path.read_bytes()
            if path.name.startswith("manifest."):
                routes[f"/update/{path.name}"] = reply(200, body)
            elif path.name == cut:
                routes[f"/update/{path.name}"] = truncated(body[:len(body) // 2], len(body))
            else:
                routes[f"/update/{path.name}"] = drip(body, max(1, len(body) // DRIP_SECONDS), 0.5)
        if manifest_delay:
            routes["/update/manifest.json"] = delay(manifest_delay, routes["/update/manifest.json"])
        return routes

    def press_install(self):
        """Enter on the shown window; its view once the bar is there."""
        self.run_.keys("Return")
        busy = wait_until(lambda: (lambda v: v if bar_of(v) else None)(
            inspect("window", self.screen, self.build)), 15)
        self.assertIsNotNone(busy, "the window did not turn busy with a bar")
        return busy

    def sample_until_gone(self, seconds=120):
        """The bar's (pos, marquee) each time the inspector finds it, until the installer
        has ended; the transfer line's texts go to self.lines. An inspector run that finds no bar does not end the sampling by itself:
        under load a run can fail or time out while the window is still there, and reading
        that as the end cut a sampling short halfway through the first server's count."""
        samples = []
        self.lines = []
        end = deadline(seconds)
        while time.monotonic() < end and self.run_.process.poll() is None:
            view = inspect("window", self.screen, self.build)
            if transfer_line(view):
                self.lines.append(transfer_line(view))
            bar = bar_of(view)
            if bar is None:
                time.sleep(0.2)
                continue
            # "?": the window thread did not answer in time (busy closing the window, under
            # load); that tells nothing of the bar.
            if bar["pos"] != "?":
                samples.append((int(bar["pos"]), bool(int(bar["style"], 16) & PBS_MARQUEE)))
        return samples

    def assert_installed(self):
        self.assertEqual(self.run_.wait_exit(120), 0)
        self.assertIn("[installer] klaar in " + win_install_dir(self.build), self.run_.log_lines())
        self.assertTrue(wait_until(self.record.exists, 30), "the launcher never started")

    def test_bar_runs_as_marquee_then_only_forward_and_nearly_full_before_the_window_closes(self):
        # Server 1 (https 39705) is down; server 2 drips the release after a pause.
        with HostileServer(self.routes(manifest_delay=8), port=39706, lifetime=bound(180)):
            choosing = self.start()
            # Posts while choosing, with any token, create and change nothing.
            self.post_done((progress_wparam(500, 1), "0"), (progress_wparam(500, 1), "1"),
                           command="progress")
            for view in (choosing, inspect("window", self.screen, self.build)):
                self.assert_choosing_controls(view)
                self.assertEqual(visible(view), ["1", "1", "1", "1"])
            self.assertEqual(choosing["children"][0]["text"], PROMPT)

            busy = self.press_install()
            self.assertEqual(visible(busy)[:4], ["1", "1", "0", "0"])
            bar = bar_of(busy)
            self.assertEqual((bar["rect"], bar["range"], bar["pos"], bar["visible"]),
                             ("15 114 350 18", f"0 {FULL}", "0", "1"))
            self.assertTrue(int(bar["style"], 16) & PBS_MARQUEE, "no marquee before the manifest")

            # The manifest is still on its way: a post with a wrong token moves nothing.
            self.post_done((progress_wparam(700, 1), "0"), (progress_wparam(700, 1), "1"),
                           command="progress")
            still = bar_of(inspect("window", self.screen, self.build))
            self.assertEqual((still["pos"], still["style"]), (bar["pos"], bar["style"]))

            samples = self.sample_until_gone()
            self.assert_installed()
        counted = [pos for pos, marquee in samples if not marquee]
        self.assertTrue(counted, samples)
        self.assertEqual(counted, sorted(counted), f"the bar went back: {samples}")
        self.assertGreaterEqual(len({p for p in counted if 0 < p < FULL}), 3, samples)
        self.assertGreaterEqual(counted[-1], 900, f"not near the end before closing: {samples}")
        # The line's megabytes, the same in both halves, only move forward while the
        # files trickle in.
        figures = [m.groups() for m in map(FIGURES.match, self.lines) if m]
        self.assertTrue(all(g[:2] == g[2:] for g in figures), figures)
        tenths = [int(a) * 10 + int(b) for a, b, _, _ in figures]
        self.assertEqual(tenths, sorted(tenths), self.lines)
        self.assertGreaterEqual(len(set(tenths)), 3, self.lines)

    def test_a_first_server_failing_halfway_is_continued_by_the_second(self):
        trust_test_ca(self.build)
        first = HostileServer(self.routes(cut="tolbex_core.dll"), port=39705, tls="localhost",
                              lifetime=bound(180), build=self.build)
        second = HostileServer(self.routes(manifest_delay=3), port=39706, lifetime=bound(180))
        with first, second:
            self.start()
            self.press_install()
            samples = self.sample_until_gone()
            self.assert_installed()
        # The first server is left for the rest of the installation and the second's pieces
        # complete the first server's release in the same run.
        self.assertIn("Server https://localhost:39705 wordt voor de rest van deze installatie "
                      "niet meer gebruikt", self.run_.log_lines())
        self.assertNotIn("[installer] via https://localhost:39705 niet gelukt", self.run_.log_lines())
        counted = [pos for pos, marquee in samples if not marquee]
        # The launcher's part (a third) fills on the first server. The second server's
        # count starts again (a moment at 0, which sampling may miss), takes the launcher
        # as received and the core from where the first server cut it, and only moves
        # forward from there to near the end.
        reached = next((i for i, pos in enumerate(counted) if pos >= 250), None)
        self.assertIsNotNone(reached, f"no first count seen: {samples}")
        second = [pos for pos in counted[reached:] if pos > 0]
        lowest = second.index(min(second))
        self.assertGreaterEqual(min(second), 250, f"the launcher was counted again: {samples}")
        self.assertEqual(second[lowest:], sorted(second[lowest:]),
                         f"the second count went back: {samples}")
        self.assertGreaterEqual(counted[-1], 900, f"not near the end before closing: {samples}")
        self.assertIn(NEXT_SERVER, self.lines)
        self.assertTrue(any(map(RESUMED.match, self.lines)), self.lines)

if __name__ == "__main__":
    unittest.main()
