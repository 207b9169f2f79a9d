"""Files that other programs hold, met by the real TolbexSetup.exe: a scanner beside an
update, and a recovery that meets a held or unreadable file.

The installation is an older one of the five files; the release, the same five newer,
comes from the second deployment server (http 39706) with the first down, so a run that
went on after its recovery would install it.

  - scanner.exe (an on-access scanner in miniature: every new or changed .tijdelijk, .dll
    and .exe held 400 ms, sharing only reading) beside an update: the holds are waited
    out and the update ends exactly new.
  - A crashed commit (a complete journal, two files in place, one renamed to its backup
    only, two waiting) whose recovery cannot finish: a listed target held, the journal
    held, or a journal with LF line ends. The run logs why, writes nothing, downloads
    nothing and fails; the next run with nothing held finishes it without a server.
    A hold of 1.5 s is waited out instead.
  - The launch road on such a folder starts the launcher only once recovery finished.
  - Three folders that once locked a player out:
    - a quarantine: a crash in the commit (two files in place, one renamed to its backup),
      then that file's temporary file removed, as a scanner's quarantine does. The launch
      road's recovery takes the commit back: exactly old, and the launcher starts;
    - a hold that ends during the undo: tolbex.ini held for good makes the commit fail
      after tolbex_core.dll is in place, while another program holds the new core for
      8 s. The undo takes back what it can and stops at the core, saying so; the run
      fails, tries no other server and leaves every file as the undo left it, with the
      journal. The next start (the launch road, with nothing held) finishes the update
      and starts the launcher;
    - a read-only tolbex.ini and a read-only tolbex.ini.oud of an earlier update: the
      update ends exactly new, tolbex.ini read-only again, no journal, and the launcher
      starts.
  - A new file quarantined once it is in place: scanner.exe deletes it as soon as the
    update has renamed it into place, holding the file the commit replaces next until
    then (so the commit is still running): for each file with a successor in the commit.
    The run is never reported as installed (exit code 1, gelukt=0), and the folder is
    whole (old or new) or left with its journal; the next run without a server leaves it
    exactly old or exactly new, and one with a server exactly new.
"""
import os
import contextlib
import json
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from bounds import bound, deadline
from harness import (UNINSTALL_KEY, WINE_RUN, Build, reg_delete_key, reg_set, sha, tree_digest,
                     win_path)
from releases import UPDATE_NAMES, WRITE_PHASE_FILE, make_release
from servers import Nginx
from test_mode import expected_report, run_test_mode, timed_setup

BUILD = Build()
INI = "tolbex.ini"
JOURNAL = "tolbex_bijwerken.journaal"
# The seeded commit's third file: renamed to its backup, its temporary file still waiting.
# Recovery commits it just before it meets tolbex.ini, the next in the journal.
BEFORE_INI = "tolbex_telemetry.dll"
BRIEF_HOLD_S = 1.5


def release_bytes(name, version):
    # The launcher must run, so it is the fake launcher with the release's own bytes behind.
    if name == "tolbex_launcher.exe":
        return BUILD.fake_launcher.read_bytes() + f"launcher of release {version}".encode() * 4
    return f"{name} of release {version}\r\n".encode() * 8


OLD = {name: release_bytes(name, "2.9.0") for name in UPDATE_NAMES}
NEW = {name: release_bytes(name, "3.0.0") for name in UPDATE_NAMES}


class RefusedPorts:
    """The deployment's fixed ports taken on 127.0.0.1 for a run that must find no server
    there: each connection is accepted and closed at once. Other test runs on this machine
    use the same ports; a port still in use is waited for."""

    def __init__(self, *ports):
        self.sockets = []
        for port in ports:
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            end = deadline(60)
            while True:
                try:
                    listener.bind(("127.0.0.1", port))
                    break
                except OSError:
                    if time.monotonic() > end:
                        raise
                    time.sleep(0.2)
            listener.listen(16)
            self.sockets.append(listener)
            threading.Thread(target=self.refuse, args=(listener,), daemon=True).start()

    @staticmethod
    def refuse(listener):
        with contextlib.suppress(OSError):
            while True:
                listener.accept()[0].close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for listener in self.sockets:
            with contextlib.suppress(OSError):
                listener.shutdown(socket.SHUT_RDWR)
            listener.close()


class Fixture:
    """A fixture program under Wine, its output in a file (a pipe could be kept open by
    Wine's helper processes); it ends when its stdin closes, and after seconds anyway."""

    def __init__(self, args, seconds, work):
        handle, name = tempfile.mkstemp(prefix="fixture-", dir=work)
        os.close(handle)
        self.output = Path(name)
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(
                ["timeout", "--kill-after=10", str(bound(seconds)), str(WINE_RUN)] +
                [str(a) for a in args], env=BUILD.env(), stdin=subprocess.PIPE, stdout=out,
                stderr=subprocess.DEVNULL)

    def text(self):
        return self.output.read_text(encoding="utf-8", errors="replace").replace("\r\n", "\n")

    def wait_for(self, line, seconds=30):
        end = deadline(seconds)
        while line not in self.text().splitlines():
            if time.monotonic() > end or self.process.poll() is not None:
                raise AssertionError(f"{line!r} never came; output: {self.text()!r}")
            time.sleep(0.05)

    def stop(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.wait(bound(30))
        return self.text()


class HeldFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tolbex-held-files-"))
        cls.site = make_release(cls.work / "site", NEW, BUILD).parent

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="run-", dir=self.work))
        self.install = self.folder / "Tolbex"
        self.install.mkdir()
        self.new = {name: sha(data) for name, data in NEW.items()}

    # ------------------------------------------------------------ seeding and holding

    def seed_old(self):
        for name, data in OLD.items():
            (self.install / name).write_bytes(data)

    def seed_crashed_commit(self, line_end="\r\n", hashes=False):
        """What a crash in the commit leaves, in journal order: the first two files in
        place with their backups, BEFORE_INI renamed to its backup only, the last two
        still old with their new contents waiting. Returns the tree."""
        shutil.rmtree(self.install)
        self.install.mkdir()
        for i, name in enumerate(UPDATE_NAMES):
            target = self.install / name
            if i < 2:
                target.write_bytes(NEW[name])
            else:
                (self.install / (name + ".tijdelijk")).write_bytes(NEW[name])
            if i <= 2:
                (self.install / (name + ".vorig")).write_bytes(OLD[name])
            else:
                target.write_bytes(OLD[name])
        assert UPDATE_NAMES[2:4] == [BEFORE_INI, INI]
        self.write_journal(line_end, hashes)
        return tree_digest(self.install)

    def write_journal(self, line_end, hashes=False):
        """The journal of the seeded commit: of an earlier installer (names only), or with
        each file's new SHA-256 and its flags, as this one writes it."""
        lines = [f"{name} {self.new[name]} o-" if hashes else name for name in UPDATE_NAMES]
        text = "".join(line + line_end for line in lines + ["einde"])
        (self.install / JOURNAL).write_bytes(text.encode())

    def hold(self, name):
        """file_holder.exe holding install/name with no sharing, until released."""
        holder = Fixture([BUILD.path("tests/file_holder.exe"), win_path(self.install / name),
                          "none"], 300, self.work)
        self.addCleanup(holder.stop)
        holder.wait_for("held")
        return holder

    @contextlib.contextmanager
    def released_when_met(self, holder, record):
        """Lets go of the held tolbex.ini BRIEF_HOLD_S after recovery has met it (once
        BEFORE_INI's temporary file is gone, recovery is at tolbex.ini), or when the run
        in the block has ended without. Gives what was seen meanwhile: whether record,
        where a launcher started by the run writes, was there just before the release."""
        seen = {}
        ended = threading.Event()
        waiting = self.install / (BEFORE_INI + ".tijdelijk")

        def watch():
            end = deadline(60)
            while waiting.exists() and not ended.is_set() and time.monotonic() < end:
                time.sleep(0.01)
            seen["met"] = not waiting.exists()
            if seen["met"]:
                time.sleep(BRIEF_HOLD_S)
                seen["launched while held"] = record.exists()
                seen["ini while held"] = sha((self.install / INI).read_bytes())
            holder.stop()

        helper = threading.Thread(target=watch, daemon=True)
        helper.start()
        try:
            yield seen
        finally:
            ended.set()
            helper.join(bound(30))

    # ------------------------------------------------------------ runs and checks

    def proef(self, served):
        """(exit code, log lines, report, nginx access log) of the test mode, the first
        server down and the second serving the release, or down too."""
        if served:
            with RefusedPorts(39705), Nginx(self.site, http_port=39706, lifetime=bound(300),
                                            build=BUILD) as nginx:
                code, lines = run_test_mode(self.folder, BUILD, seconds=90)
                access = nginx.access_log()
        else:
            with RefusedPorts(39705, 39706):
                code, lines = run_test_mode(self.folder, BUILD, seconds=90)
            access = None
        report = self.folder / "installer.txt"
        return code, lines, report.read_bytes() if report.exists() else None, access

    def assert_run(self, run, code, gelukt, what):
        self.assertEqual((run[0], run[2]),
                         (code, expected_report(self.folder, eigen_map="0", gelukt=gelukt)),
                         f"{what}: exit code, report; log lines {run[1]}")

    def assert_exactly_new(self, what, lines):
        files = tree_digest(self.install)
        self.assertEqual([name for name in files if WRITE_PHASE_FILE.search(name)], [],
                         f"{what}: leftovers; log lines {lines}")
        self.assertEqual(files, self.new, f"{what}: not exactly the new release; log lines {lines}")

    def not_finished(self, path, code):
        """The two lines of a recovery that cannot finish."""
        return [f"{path[0]} mislukt op {win_path(self.install / path[1])} ({code})",
                f"Onderbroken update in {win_path(self.install)} niet afgemaakt: {path[1]} ({code})"]

    def finished(self):
        return f"Onderbroken update afgemaakt in {win_path(self.install)}"

    # ------------------------------------------------------------ the tests

    def test_an_update_beside_a_scanner_waits_its_holds_out(self):
        self.seed_old()
        scanner = Fixture([BUILD.path("tests/scanner.exe"), win_path(self.install), "400"], 300,
                          self.work)
        self.addCleanup(scanner.stop)
        scanner.wait_for("watching")
        run = self.proef(served=True)
        output = scanner.stop().splitlines()
        self.assert_run(run, 0, "1", "beside the scanner")
        self.assertIn("/update/", run[3], "the release came from another server")
        self.assert_exactly_new("beside the scanner", run[1])
        held = [line[len("held "):] for line in output if line.startswith("held ")]
        self.assertEqual(output[-1:], [f"count {len(held)}"], output)
        self.assertTrue(any(name.endswith(".tijdelijk") for name in held),
                        f"the scanner held no temporary file: {output}")

    # Each case: how the crashed folder is made unrecoverable, the failed call and file, and
    # its code. A malformed journal (LF line ends) is left alone on purpose, also with nothing
    # held; once rewritten with CR LF, as the installer writes it, it is finished.
    CANNOT_FINISH = {
        "a listed target held": (INI, "\r\n", ("CreateFileW", INI), 32),
        "the journal held": (JOURNAL, "\r\n", ("CreateFileW", JOURNAL), 32),
        "a journal with LF line ends": (None, "\n", ("ParseJournalText", JOURNAL), 13),
    }

    def test_a_recovery_that_cannot_finish_touches_nothing_and_the_next_run_finishes(self):
        for case, (held, line_end, failed, code) in self.CANNOT_FINISH.items():
            with self.subTest(case):
                before = self.seed_crashed_commit(line_end)
                holder = self.hold(held) if held else None
                run = self.proef(served=True)
                if holder:
                    holder.stop()
                self.assert_run(run, 1, "0", case)
                self.assertEqual(run[1], self.not_finished(failed, code), case)
                self.assertEqual(run[3], "", f"{case}: the run downloaded")
                self.assertEqual(tree_digest(self.install), before, f"{case}: {run[1]}")

                if not held:
                    run = self.proef(served=False)
                    self.assertEqual(run[1], self.not_finished(failed, code), f"{case}, again")
                    self.assertEqual(tree_digest(self.install), before, f"{case}, again")
                    self.write_journal("\r\n")
                run = self.proef(served=False)
                self.assert_run(run, 1, "0", f"{case}, then nothing held and no server")
                self.assertIn(self.finished(), run[1], case)
                self.assert_exactly_new(f"{case}, then nothing held and no server", run[1])

    def test_a_recovery_waits_out_a_brief_hold(self):
        self.seed_crashed_commit()
        # The test mode starts no launcher; one started all the same, given no record of
        # its own, would write launcher_record.txt beside itself.
        with self.released_when_met(self.hold(INI), self.install / "launcher_record.txt") as seen:
            run = self.proef(served=True)
        self.assert_run(run, 0, "1", "tolbex.ini held 1.5 s")
        self.assertEqual(seen, {"met": True, "launched while held": False,
                                "ini while held": sha(OLD[INI])}, run[1])
        self.assertIn("/update/", run[3], "the release came from another server")
        self.assertIn(self.finished(), run[1])
        self.assert_exactly_new("tolbex.ini held 1.5 s", run[1])

    def launch(self, record):
        """The launch road: (exit code, log lines); the launcher writes to record."""
        code, lines = timed_setup([], BUILD, env={"TOLBEX_FAKE_LAUNCHER_RECORD": win_path(record)},
                                  seconds=90)
        return code, [text for _, text in lines]

    def launched(self, record, seconds=30):
        """The launcher's record once it has written one, else None (its start is a second
        Wine start)."""
        end = deadline(seconds)
        while time.monotonic() < end:
            if record.exists() and "args=" in record.read_text(encoding="utf-8"):
                return record.read_text(encoding="utf-8")
            time.sleep(0.2)
        return None

    def test_the_launch_road_starts_the_launcher_only_from_a_finished_folder(self):
        reg_set(UNINSTALL_KEY, "InstallLocation", win_path(self.install), build=BUILD)
        self.addCleanup(reg_delete_key, UNINSTALL_KEY, BUILD)

        self.seed_crashed_commit()
        record = self.folder / "briefly.txt"
        with self.released_when_met(self.hold(INI), record) as seen:
            code, lines = self.launch(record)
        self.assertEqual((code, lines), (0, [self.finished()]), "tolbex.ini held 1.5 s")
        self.assertEqual(seen, {"met": True, "launched while held": False,
                                "ini while held": sha(OLD[INI])}, lines)
        self.assertIsNotNone(self.launched(record), "held 1.5 s: no launcher started")
        self.assert_exactly_new("held 1.5 s", lines)

        before = self.seed_crashed_commit()
        held_record = self.folder / "held.txt"
        holder = self.hold(INI)
        code, lines = self.launch(held_record)
        holder.stop()
        self.assertEqual((code, lines), (0, self.not_finished(("CreateFileW", INI), 32)),
                         "tolbex.ini held for the whole start")
        self.assertEqual(tree_digest(self.install), before, lines)

        record = self.folder / "then.txt"
        code, lines = self.launch(record)
        self.assertEqual((code, lines), (0, [self.finished()]), "then nothing held")
        started = self.launched(record)
        self.assertIsNotNone(started, "then nothing held: no launcher started")
        self.assertEqual(started.count("args="), 1, started)
        # A launcher is a Wine start of its own that writes its record some time after the
        # run that started it has ended. One started by the held run, a whole run earlier,
        # has written by now.
        self.assertFalse(held_record.exists(), "a launcher started while tolbex.ini was held: "
                         f"{held_record.read_text() if held_record.exists() else ''}")
        self.assert_exactly_new("then nothing held", lines)

    # ------------------------------------------------------------ folders that locked out

    def assert_exactly_old(self, what, lines):
        files = tree_digest(self.install)
        self.assertEqual(files, {name: sha(data) for name, data in OLD.items()},
                         f"{what}: not exactly the old release; log lines {lines}")

    def test_a_quarantined_temporary_file_takes_the_commit_back(self):
        reg_set(UNINSTALL_KEY, "InstallLocation", win_path(self.install), build=BUILD)
        self.addCleanup(reg_delete_key, UNINSTALL_KEY, BUILD)
        for hashes in (True, False):
            what = "this installer's journal" if hashes else "an earlier installer's journal"
            with self.subTest(what):
                self.seed_crashed_commit(hashes=hashes)
                (self.install / (BEFORE_INI + ".tijdelijk")).unlink()
                record = self.folder / f"quarantine-{hashes}.txt"
                code, lines = self.launch(record)
                self.assertEqual((code, lines),
                                 (0, [f"Onderbroken update teruggedraaid in {win_path(self.install)}"]),
                                 what)
                self.assertIsNotNone(self.launched(record), f"{what}: no launcher started")
                self.assert_exactly_old(what, lines)

    def whole(self):
        """"old" or "new" when the five names hold exactly that release and nothing of the
        write phase's own is left; None otherwise."""
        files = tree_digest(self.install)
        for name, release in (("old", OLD), ("new", NEW)):
            if files == {name: sha(data) for name, data in release.items()}:
                return name
        return None

    def test_a_new_file_quarantined_in_place_is_never_reported_installed(self):
        order = json.loads((self.site / "update" / "manifest.json").read_text())["files"]
        self.assertEqual(sorted(order), sorted(UPDATE_NAMES))
        for name, after in zip(order, order[1:]):
            what = f"{name} quarantined once in place"
            with self.subTest(name):
                shutil.rmtree(self.install)
                self.install.mkdir()
                self.seed_old()
                scanner = Fixture([BUILD.path("tests/scanner.exe"), win_path(self.install),
                                   "quarantine", name, after], 300, self.work)
                self.addCleanup(scanner.stop)
                scanner.wait_for("watching")
                run = self.proef(served=True)
                output = scanner.stop().splitlines()
                self.assertIn(f"quarantined {name}", output,
                              f"{what}: the scanner never saw it in place; log lines {run[1]}")
                self.assertIn("/update/", run[3], f"{what}: the release came from another server")
                self.assert_run(run, 1, "0", f"{what}: reported as installed")
                if self.whole() is None:
                    self.assertTrue((self.install / JOURNAL).exists(),
                                    f"{what}: a mixed folder without its journal: "
                                    f"{tree_digest(self.install)}; log lines {run[1]}")

                run = self.proef(served=False)
                self.assert_run(run, 1, "0", f"{what}, then no server")
                self.assertIsNotNone(self.whole(), f"{what}, then no server: neither old nor "
                                     f"new: {tree_digest(self.install)}; log lines {run[1]}")

                run = self.proef(served=True)
                self.assert_run(run, 0, "1", f"{what}, then a server")
                self.assert_exactly_new(f"{what}, then a server", run[1])

    def test_a_hold_that_ends_during_the_undo_destroys_nothing_and_locks_nobody_out(self):
        self.seed_old()
        ini = self.hold(INI)
        core = self.install / "tolbex_core.dll"
        held = {}

        def hold_the_new_core():
            # Once the new core is in place (its temporary file renamed), another program
            # opens it sharing nothing for 8 s: past the undo's retries on it.
            end = deadline(120)
            waiting = self.install / "tolbex_core.dll.tijdelijk"
            while time.monotonic() < end and not (core.exists() and not waiting.exists()
                                                  and sha(core.read_bytes()) == self.new[core.name]):
                time.sleep(0.005)
            if time.monotonic() >= end:
                return
            holder = Fixture([BUILD.path("tests/file_holder.exe"), win_path(core), "none"], 300,
                             self.work)
            holder.wait_for("held")
            held["new core"] = True
            time.sleep(8)
            holder.stop()

        helper = threading.Thread(target=hold_the_new_core, daemon=True)
        helper.start()
        run = self.proef(served=True)
        helper.join(bound(60))
        ini.stop()
        self.assertEqual(held, {"new core": True}, f"the new core was never held: {run[1]}")
        self.assert_run(run, 1, "0", "the commit failed on tolbex.ini")
        # The commit, in the manifest's order: three files in place, then tolbex.ini cannot
        # be probed. The undo takes tolbex_telemetry.dll back, stops at the held core (its
        # rename back to the temporary name), and no other server is tried.
        self.assertEqual(UPDATE_NAMES[2:4], [BEFORE_INI, INI])
        ini_path = win_path(self.install / INI)
        commit = [f"Bijgewerkt: {name} ({len(NEW[name])} bytes)" for name in UPDATE_NAMES[:3]]
        commit += [f"Herstellen van {win_path(self.install / (core.name + '.tijdelijk'))} "
                   "mislukt (32)",
                   f"CreateFileW mislukt op {ini_path} (32)",
                   f"Schrijven van {ini_path} mislukt (32)"]
        first = next((i for i, line in enumerate(run[1]) if line.startswith("Bijgewerkt: ")), 0)
        self.assertEqual(run[1][first:], commit, f"the commit and its undo; log lines {run[1]}")
        # Where the undo stopped: the launcher and the new core in place beside their
        # backups, the other three old with their new contents waiting, and the journal
        # this installer writes, for the next start (no earlier aside file: the third flag
        # is "-").
        journal = "".join(f"{name} {self.new[name]} o--\r\n" for name in UPDATE_NAMES) + "einde\r\n"
        left = {JOURNAL: sha(journal.encode())}
        for i, name in enumerate(UPDATE_NAMES):
            if i < 2:
                left.update({name: self.new[name], name + ".vorig": sha(OLD[name])})
            else:
                left.update({name: sha(OLD[name]), name + ".tijdelijk": self.new[name]})
        self.assertEqual(tree_digest(self.install), left, f"after the undo; log lines {run[1]}")

        # The launch road's next start, nothing held and no server asked: the update is
        # finished and the launcher starts.
        reg_set(UNINSTALL_KEY, "InstallLocation", win_path(self.install), build=BUILD)
        self.addCleanup(reg_delete_key, UNINSTALL_KEY, BUILD)
        record = self.folder / "next.txt"
        code, lines = self.launch(record)
        self.assertEqual((code, lines), (0, [self.finished()]), "the next start")
        self.assertIsNotNone(self.launched(record), "the next start: no launcher started")
        self.assert_exactly_new("the next start", lines)

    def test_read_only_files_are_replaced_and_block_nothing(self):
        reg_set(UNINSTALL_KEY, "InstallLocation", win_path(self.install), build=BUILD)
        self.addCleanup(reg_delete_key, UNINSTALL_KEY, BUILD)
        self.seed_old()
        aside = self.install / (INI + ".oud")
        aside.write_bytes(b"tolbex.ini of an earlier update\r\n" * 4)
        for path in (self.install / INI, aside):
            path.chmod(0o444)  # Wine shows a file without write bits as read-only
        self.addCleanup(lambda: [p.chmod(0o644) for p in self.install.glob("*")])
        run = self.proef(served=True)
        self.assert_run(run, 0, "1", "a read-only tolbex.ini and tolbex.ini.oud")
        files = tree_digest(self.install)
        self.assertEqual(files.pop(aside.name, None), sha(aside.read_bytes()), run[1])
        self.assertEqual(files, self.new, f"not exactly new: {run[1]}")
        self.assertFalse((self.install / INI).stat().st_mode & 0o222, "tolbex.ini is read-only again")

        record = self.folder / "read-only.txt"
        code, lines = self.launch(record)
        self.assertEqual((code, lines), (0, []), "the launch road after the update")
        self.assertIsNotNone(self.launched(record), "no launcher started")


if __name__ == "__main__":
    unittest.main()
