"""Makes the README's screenshots of the installer window at 100 %, 150 % and 200 %
display scale (Wine's LogPixels 96, 144 and 192), each choosing and busy:
docs/window.png and docs/window-busy.png at 100 %, docs/window-150.png,
docs/window-busy-150.png, docs/window-200.png and docs/window-busy-200.png.

    TOLBEX_BUILD_DIR=build/windows PYTHONPATH=tests/support \\
        unshare -n bash -c 'ip link set lo up; python3 tests/e2e/window_screenshot.py [FOLDER]'

Needs a Windows build (TolbexSetup, window-inspector, debug-capture) and the demo
deployment's http port (39706), hence the network namespace of its own. The busy window
installs from a release of two files: the first is served at once, the second trickles
so slowly that the bar stays at half and the transfer line shows its figures. Then the
installation is stopped (Escape, Yes): nothing is installed."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bounds import bound
from harness import SOURCE_DIR, Build
from releases import make_release
from servers import HostileServer, drip, reply
from window_support import (Screen, WindowRun, default_install_dir, inspect, prepare_prefix,
                            set_dpi, wait_until)

HALF = 500
SCALES = ((96, ""), (144, "-150"), (192, "-200"))


def shoot(screen, view, target):
    x, y, width, height = map(int, view["window"].split())
    full = target.with_suffix(".screen.png")
    screen.screenshot(full)
    subprocess.run(["convert", str(full), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                    str(target)], check=True)
    full.unlink()


def half_full(view):
    bars = [c for c in view["children"] if c["class"] == "msctls_progress32"] if view else []
    line = [c for c in view["children"] if c["class"] == "Static"][2:] if view else []
    return (view if bars and bars[0]["pos"] != "?" and int(bars[0]["pos"]) >= HALF
            and line and "MB" in line[0]["text"] else None)


def slow_release(build, work):
    release = make_release(work / "site", {
        "tolbex_launcher.exe": build.fake_launcher.read_bytes(),
        "tolbex_core.dll": os.urandom(3 * 1024 * 1024)})
    last = json.loads((release / "manifest.json").read_text())["files"][-1]
    routes = {}
    for path in release.iterdir():
        body = path.read_bytes()
        routes[f"/update/{path.name}"] = (drip(body, 160 * 1024, 0.25) if path.name == last
                                          else reply(200, body))
    return routes


def shoot_scale(screen, build, work, dpi, suffix, folder):
    set_dpi(build, screen, dpi)
    run = WindowRun(screen, build)
    with HostileServer(slow_release(build, work), port=39706, lifetime=bound(300)):
        view = run.wait_window()
        if view is None:
            run.kill()
            sys.exit("the window never appeared")
        shoot(screen, view, folder / f"window{suffix}.png")
        run.keys("Return")
        busy = wait_until(lambda: half_full(inspect("window", screen, build)), 120)
        if busy is None:
            run.kill()
            sys.exit("the bar never reached half")
        time.sleep(3)  # the speed is measured, the time left not yet
        shoot(screen, busy, folder / f"window-busy{suffix}.png")
        run.keys("Escape")
        if inspect("box", screen, build, wait=30):
            run.keys("y", title=None)
        run.wait_exit(60)


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else SOURCE_DIR / "docs"
    build = Build()
    work = Path(tempfile.mkdtemp(prefix="tolbex-screenshot-"))
    try:
        with Screen() as screen:
            prepare_prefix(build, screen)
            try:
                for dpi, suffix in SCALES:
                    shoot_scale(screen, build, work, dpi, suffix, folder)
                    shutil.rmtree(work / "site", ignore_errors=True)
            finally:
                set_dpi(build, screen, None)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(default_install_dir(build), ignore_errors=True)
    for _, suffix in SCALES:
        print(folder / f"window{suffix}.png")
        print(folder / f"window-busy{suffix}.png")


if __name__ == "__main__":
    main()
