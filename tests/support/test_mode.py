"""The test mode, "TolbexSetup.exe --proef FOLDER", as the e2e tests run it, and the report
it writes.

    run_test_mode(folder, build=None, env=None, exe=None, seconds=60)
                          (exit code, log lines) of one run under debug-capture. folder: a
                          Path, or the argument exactly as given (a str); exe: another copy
                          of the installer; seconds: what the run's own work may take (the
                          time-out adds the loaded machine's margin, bounds.py)
    timed_test_mode(...)  the same, each line as (seconds since the start, line), stamped
                          when it was read
    timed_setup(arguments, build=None, env=None, exe=None, seconds=60, on_line=None)
                          the same for any command line (the launch road: none); on_line,
                          when given, is called with each (seconds, line) as it is read, so
                          a test can act while the run is still going
    expected_report(folder, fout="nee", eigen_map="1", gelukt="1")
                          the bytes of FOLDER\\installer.txt: four CR LF lines, one byte a
                          character; folder as the installer shows it (a Path, or the
                          Windows text)

A Wine start that never reached the installer (debug-capture's "started" line missing on
its standard error) is tried once more, with a note on standard error; a run that reached
it is never repeated, and a second failed start raises with its exit code and output.

The output goes through a file, not a pipe: a file another process holds, or a second
installer, keeps the wineserver, and with it Wine's helper processes and any pipe they
inherited, alive after the run.
"""
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bounds import bound
from harness import WINE_RUN, Build, win_path


def timed_test_mode(folder, build=None, env=None, exe=None, seconds=60):
    argument = win_path(folder) if isinstance(folder, Path) else folder
    return timed_setup(["--proef", argument], build, env, exe, seconds)


def timed_setup(arguments, build=None, env=None, exe=None, seconds=60, on_line=None):
    """A Wine start that never reached the installer (debug-capture did not say it started
    it) is tried once more, and says so on standard error; a run that reached it is never
    repeated. A second start that fails raises, with the exit code and what came out."""
    for attempt in (1, 2):
        code, lines, started, output = _timed_setup_once(arguments, build, env, exe, seconds,
                                                         on_line)
        if started:
            return code, lines
        problem = (f"Wine did not start the installer ({' '.join(map(str, arguments))}): "
                   f"exit code {code}\n--- stdout\n{output[0]}\n--- stderr\n{output[1]}")
        if attempt == 2:
            raise AssertionError(problem)
        print(problem + "\nretrying once", file=sys.stderr)


def _timed_setup_once(arguments, build, env, exe, seconds, on_line):
    build = build or Build()
    limit = bound(seconds)
    args = ["timeout", "--kill-after=10", str(limit), str(WINE_RUN), str(build.debug_capture),
            str(exe or build.setup)] + list(arguments)
    events = []
    with tempfile.NamedTemporaryFile(prefix="tolbex-test-mode-") as out, \
            tempfile.NamedTemporaryFile(prefix="tolbex-test-mode-err-") as err, \
            open(out.name, "rb") as reader:
        start = time.monotonic()
        process = subprocess.Popen(args, env=build.env(env), stdout=out, stderr=err)
        pending = b""
        while True:
            ended = process.poll() is not None
            pending += reader.read()
            *whole, pending = pending.split(b"\n")
            now = time.monotonic() - start
            for raw in whole:
                events.append((now, raw.decode("utf-8", "replace").rstrip("\r")))
                # A message event is a whole line once its line-feed event follows.
                if on_line and len(events) > 1 and events[-1][1] == "\\n" != events[-2][1]:
                    on_line(events[-2])
            if ended:
                break
            time.sleep(0.05)
        errors = Path(err.name).read_bytes().decode("utf-8", "replace")
    if pending:
        events.append((now, pending.decode("utf-8", "replace").rstrip("\r")))
    if process.returncode in (124, 137):  # timeout's own codes: the run was ended
        raise subprocess.TimeoutExpired(args, limit)
    lines = [(at, text) for (at, text), (_, after) in zip(events, events[1:])
             if after == "\\n" and text != "\\n"]
    started = "debug-capture: started" in errors
    return process.returncode, lines, started, ("\n".join(text for _, text in events), errors)


def run_test_mode(folder, build=None, env=None, exe=None, seconds=60):
    code, lines = timed_test_mode(folder, build, env, exe, seconds)
    return code, [text for _, text in lines]


def expected_report(folder, fout="nee", eigen_map="1", gelukt="1"):
    shown = win_path(folder) if isinstance(folder, Path) else folder
    return (f"map={shown}\\Tolbex\r\nfout={fout}\r\neigen_map={eigen_map}\r\n"
            f"gelukt={gelukt}\r\n").encode("latin-1")
