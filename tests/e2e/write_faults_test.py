"""The write phase and its recovery are all or nothing, whatever fails, whatever another
program holds, and wherever the process dies.

An update of an existing, older installation of the five files, with tolbex_core.dll
loaded by the installer's process the way a DLL is (so it is moved aside) and an older
tolbex_core.dll.oud beside it. The release comes from the second deployment server (http
39706); the first is down, so a failed run has no server left and the test mode reports it.

I/O fault sweep, in the manner of SQLite's I/O-error tests: for each write-phase call
(temporary-file create, in-use probe, write, flush, rename, delete) and every N from 1 to
the number of such calls in a successful run, the N-th call fails with a code that no
hold gives, so it is not retried. Afterwards the folder is exactly the old installation
or exactly the new one, the exit code and the report agree with which, and no file of
the write phase's own remains.

Hold sweeps: the same calls, and those of a recovery that finishes an interrupted commit,
each in turn meets its file held by another program (every call on that file fails with a
sharing violation, 32) from that call on:
  - for 1.5 s, within an operation's retries: the update ends exactly new, exit 0 (the
    recovery exactly new);
  - for 60 s, past them: the folder ends exactly old, or in a state that the next run
    with nothing held and no server finishes to exactly old or exactly new. Never mixed.

Kill sweep: the process dies at the N-th call of the prepare step instead. The old
installation is untouched, and a rerun completes with no leftovers.

write_fault_probe.exe runs the test mode's installation with these calls watched in its
own import table; see its header comment. A run of it that ends without its result line
fails with its exit code, output (log lines included) and errors; a Wine start that never
reached it is retried once, and says so.
"""
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

from bounds import bound
from harness import Build, events_of, log_lines, sha, tree_digest, wine_run, win_path
from releases import UPDATE_NAMES, WRITE_PHASE_FILE, make_release
from servers import Nginx
from test_mode import expected_report

BUILD = Build()
PROBE = BUILD.path("tests/write_fault_probe.exe")
HELD = "tolbex_core.dll"
OLDER_ASIDE = b"an aside file left by an update before the last one"
OPS = ["create", "probe", "read", "write", "flush", "readfile", "rename", "delete"]
STAGE_OPS = ["create", "write", "flush"]
SHORT_HOLD_MS = 1500
LONG_HOLD_MS = 60000


def new_bytes(name):
    return (f"{name} of release 3.0.0\r\n".encode() + bytes(range(256)) * 8)


def old_bytes(name):
    # tolbex_core.dll is loaded as an image, so its old contents must be one.
    text = f"{name} of release 2.9.0, the one installed\r\n".encode() * 4
    return BUILD.fake_launcher.read_bytes() + text if name == HELD else text


def summary(line):
    """Printed, and kept in the build folder for the test command to show after ctest."""
    print("\n" + line, file=sys.stderr)
    with open(BUILD.path("write-faults-summary.txt"), "a") as out:
        out.write(line + "\n")


class ProbeRun:
    """One run of the probe: exit code, {op: calls}, faults injected, log lines."""

    def __init__(self, code, calls, injected, lines):
        self.code, self.calls, self.injected, self.lines = code, calls, injected, lines


class WriteFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        BUILD.path("write-faults-summary.txt").unlink(missing_ok=True)
        cls.work = Path(tempfile.mkdtemp(prefix="tolbex-write-faults-"))
        cls.site = cls.work / "site"
        make_release(cls.site, {name: new_bytes(name) for name in UPDATE_NAMES}, BUILD)
        cls.folder = cls.work / "run"
        cls.install = cls.folder / "Tolbex"
        cls.old = cls.seed()
        cls.new = {name: sha(new_bytes(name)) for name in UPDATE_NAMES}
        cls.new[HELD + ".oud"] = sha(old_bytes(HELD))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def seed(cls):
        """The old installation, afresh; returns its tree."""
        shutil.rmtree(cls.folder, ignore_errors=True)
        cls.install.mkdir(parents=True)
        for name in UPDATE_NAMES:
            (cls.install / name).write_bytes(old_bytes(name))
        (cls.install / (HELD + ".oud")).write_bytes(OLDER_ASIDE)
        return tree_digest(cls.install)

    def seed_interrupted_commit(self):
        """What a crash in the middle of the commit leaves: a complete journal, the first
        two files in place with their backups, the third renamed to its backup only, the
        rest waiting. Returns its tree."""
        shutil.rmtree(self.folder, ignore_errors=True)
        self.install.mkdir(parents=True)
        names = [n for n in UPDATE_NAMES if n != HELD] + [HELD]
        for i, name in enumerate(names):
            target = self.install / name
            if i < 2:
                target.write_bytes(new_bytes(name))
                (self.install / (name + ".vorig")).write_bytes(old_bytes(name))
                continue
            (self.install / (name + ".tijdelijk")).write_bytes(new_bytes(name))
            (self.install / (name + (".vorig" if i == 2 else ""))).write_bytes(old_bytes(name))
        journal = "".join(name + "\r\n" for name in names) + "einde\r\n"
        (self.install / "tolbex_bijwerken.journaal").write_bytes(journal.encode())
        return tree_digest(self.install)

    def probe(self, fault=None, served=True, hold=HELD):
        """One installation under the probe, with the release served or no server at all."""
        env = {"TOLBEX_HOLD": hold} if hold else {}
        if fault:
            env["TOLBEX_FAULT"] = fault
        for attempt in (1, 2):
            if served:
                with Nginx(self.site, http_port=39706, lifetime=bound(300), build=BUILD):
                    result = self.run_probe(env)
            else:
                result = self.run_probe(env)
            out = result.stdout.decode("utf-8", "replace")
            if "probe started" in out:
                break
            problem = f"Wine did not start the probe ({fault}): {self.diagnosis(result)}"
            if attempt == 2:
                self.fail(problem)
            print(problem + "\nretrying once", file=sys.stderr)
        found = re.search(r"calls (.*) injected=(\d+)", out)
        lines = log_lines(events_of(out))
        if fault and fault.endswith(":kill") and result.returncode == 77:
            return ProbeRun(77, {}, 1, lines)
        if not found:
            self.fail(f"the probe ran ({fault}) but gave no result: {self.diagnosis(result)}")
        calls = {k: int(v) for k, v in (kv.split("=") for kv in found.group(1).split())}
        return ProbeRun(result.returncode, calls, int(found.group(2)), lines)

    def run_probe(self, env):
        # Under debug-capture, so a run that fails brings its log lines along.
        return wine_run([BUILD.debug_capture, PROBE, win_path(self.folder)], build=BUILD,
                        env=env, timeout=bound(180))

    @staticmethod
    def diagnosis(result):
        return (f"exit code {result.returncode}\n--- stdout (log lines included)\n"
                f"{result.stdout.decode('utf-8', 'replace')}\n--- stderr\n"
                f"{result.stderr.decode('utf-8', 'replace')}")

    def state(self, files):
        """"old", "new", or a description of a folder that is neither."""
        if files == self.old:
            return "old"
        # A file whose in-use probe found it loaded is moved aside: the update is still
        # whole, with that file's old contents under .oud.
        extra = {k: v for k, v in files.items() if k not in self.new}
        if all(files.get(k) == v for k, v in self.new.items()) and all(
                k.endswith(".oud") and v == sha(old_bytes(k[:-4])) for k, v in extra.items()):
            return "new"
        return f"neither old nor new: {files}"

    def five(self):
        files = tree_digest(self.install)
        return {name: files.get(name) for name in UPDATE_NAMES}

    def assert_consistent(self, what, run, served=True, settled=True):
        """"old" or "new": what the run left, with its exit code and report agreeing.
        Unless settled, a file of the write phase's own may stay (a deletion that failed
        for good after the commit, an undo or a recovery that could not finish): the next
        run, with nothing held and no server, must take it away and leave the five names
        exactly old or exactly new. It finishes an update whose journal was complete (also
        one whose run failed on the journal's flush, or on deleting the journal after an
        undo), and when they were mixed there must be such a journal."""
        files = tree_digest(self.install)
        leftovers = [name for name in files if WRITE_PHASE_FILE.search(name)]
        if settled:
            self.assertEqual(leftovers, [], f"{what}: {run.lines}")
        rest = {k: v for k, v in files.items() if k not in leftovers}
        state = self.state(rest) if served else self.state_of_five()
        whole = state in ("old", "new")
        code_wanted, gelukt = (0, "1") if served and state == "new" else (1, "0")
        if whole:
            self.assertEqual((run.code, (self.folder / "installer.txt").read_bytes()),
                             (code_wanted,
                              expected_report(self.folder, eigen_map="0", gelukt=gelukt)),
                             f"{what}: {run.lines}")
        else:
            self.assertEqual(run.code, 1, f"{what}: a mixed folder reported as installed: {state} {run.lines}")
            self.assertIn("tolbex_bijwerken.journaal", leftovers,
                          f"{what}: mixed with no journal to finish it: {files}\n{run.lines}")
        if leftovers:
            five = self.state_of_five_of(rest)
            again = self.probe(served=False, hold=None)
            self.assertEqual([name for name in tree_digest(self.install)
                              if WRITE_PHASE_FILE.search(name)], [],
                             f"{what}, then run again: {again.lines}")
            if five == "new" or (five == "old" and "tolbex_bijwerken.journaal" not in leftovers):
                self.assertEqual(self.state_of_five(), five, f"{what}, then run again")
            state = self.state_of_five()
        self.assertIn(state, ("old", "new"), f"{what}: {run.lines}")
        return state

    @staticmethod
    def state_of_five_of(files):
        five = {name: files.get(name) for name in UPDATE_NAMES}
        if five == {name: sha(old_bytes(name)) for name in UPDATE_NAMES}:
            return "old"
        return "new" if five == {name: sha(new_bytes(name)) for name in UPDATE_NAMES} else "mixed"

    def state_of_five(self):
        five = self.five()
        if five == {name: sha(old_bytes(name)) for name in UPDATE_NAMES}:
            return "old"
        if five == {name: sha(new_bytes(name)) for name in UPDATE_NAMES}:
            return "new"
        return f"neither old nor new: {five}"

    def successful_run_calls(self):
        self.seed()
        run = self.probe()
        self.assertEqual(self.assert_consistent("no fault", run), "new")
        for op in ("create", "probe", "write", "flush", "rename", "delete"):
            self.assertGreater(run.calls.get(op, 0), 0, f"a successful run makes no {op} call")
        return run.calls

    def test_every_failing_call_leaves_old_or_new(self):
        calls = self.successful_run_calls()
        injected = 0
        outcomes = {"old": 0, "new": 0}
        for op in OPS:
            for n in range(1, calls[op] + 1):
                self.seed()
                run = self.probe(f"{op}:{n}:fail")
                self.assertEqual(run.injected, 1, f"{op} {n}")
                injected += run.injected
                outcomes[self.assert_consistent(f"{op} call {n} failed", run,
                                                settled=False)] += 1
        summary(f"I/O fault sweep: {injected} faults injected over {calls}; "
                f"{outcomes['old']} left the old installation, {outcomes['new']} the new one")
        # Every prepare call and every commit rename that fails must undo the update.
        self.assertGreaterEqual(outcomes["old"],
                                calls["create"] + calls["write"] + calls["flush"])

    def hold_sweep(self, seed, calls, served, finished, hold=HELD):
        """Every call of calls in turn meets its file held, briefly and for long. Returns
        (calls held, outcomes of the long holds, after the next run where one was due)."""
        held = 0
        outcomes = {"old": 0, "new": 0}
        for op in OPS:
            for n in range(1, calls.get(op, 0) + 1):
                what = f"{op} call {n} held"
                seed()
                run = self.probe(f"{op}:{n}:hold:{SHORT_HOLD_MS}", served=served, hold=hold)
                self.assertEqual(run.injected, 1, f"{what}: {run.calls} {run.lines}")
                held += 1
                self.assertEqual(self.assert_consistent(f"{what} briefly", run, served), finished)

                before = seed()
                run = self.probe(f"{op}:{n}:hold:{LONG_HOLD_MS}", served=served, hold=hold)
                self.assertEqual(run.injected, 1, f"{what}: {run.calls} {run.lines}")
                after = tree_digest(self.install)
                if not served and after != before:
                    # A recovery that could not finish leaves its files as it found them,
                    # unless it had finished the commit and only tidying was held.
                    self.assertEqual(self.state_of_five(), "new", f"{what} for long: {run.lines}")
                outcomes[self.assert_consistent(f"{what} for long", run, served,
                                                settled=False)] += 1
        return held, outcomes

    def test_a_held_file_is_waited_out_or_leaves_old_or_new(self):
        calls = self.successful_run_calls()
        held, outcomes = self.hold_sweep(self.seed, calls, served=True, finished="new")
        summary(f"hold sweep of the write phase: {held} calls held over {calls}, each briefly "
                f"(installed) and for long, then run again: {outcomes['old']} old, "
                f"{outcomes['new']} new")

    def test_a_held_file_is_waited_out_by_recovery_or_left_for_the_next_run(self):
        self.seed_interrupted_commit()
        run = self.probe(served=False, hold=None)
        self.assertEqual(self.assert_consistent("an interrupted commit recovered", run,
                                                served=False), "new")
        repaired = f"Onderbroken update afgemaakt in {win_path(self.install)}"
        self.assertIn(repaired, run.lines)
        held, outcomes = self.hold_sweep(self.seed_interrupted_commit, run.calls, served=False,
                                         finished="new", hold=None)
        self.assertEqual(outcomes["old"], 0, "an interrupted commit is only ever finished")
        summary(f"hold sweep of recovery: {held} calls held over {run.calls}, each briefly "
                f"(finished) and for long, then finished by the next run")

    def test_a_kill_during_the_stage_leaves_the_old_installation_and_a_rerun_completes(self):
        calls = self.successful_run_calls()
        kills = 0
        for op in STAGE_OPS:
            for n in range(1, calls[op] + 1):
                what = f"killed at {op} call {n}"
                self.seed()
                run = self.probe(f"{op}:{n}:kill")
                self.assertEqual(run.code, 77, what)
                kills += 1
                files = tree_digest(self.install)
                self.assertEqual({k: v for k, v in files.items() if not WRITE_PHASE_FILE.search(k)},
                                 self.old, what)
                run = self.probe()
                self.assertEqual(self.assert_consistent(what + ", then run again", run), "new")
        summary(f"kill sweep: {kills} kills during the stage, each followed by a whole rerun")


if __name__ == "__main__":
    unittest.main()
