"""The window's failure boxes name the cause, end to end under Xvfb through the real exe:
a wait for another installer of the same folder that is given up says that another
installation is busy there; a release that every server delivered but that could not be
written (a file held open by another program) names the folder and the file. Neither
blames the internet, and neither leaves a shortcut or starts a launcher."""
import os
import unittest

from bounds import bound
from harness import tree_digest, win_path
from releases import make_release
from servers import Nginx
from window_support import (BUSY_VISIBLE, WindowCase, box_text, default_install_dir, inspect,
                            shortcut_paths, transfer_line, visible, wait_until, win_install_dir)

FOLDER_BUSY = ("Er is al een andere installatie van Tolbex bezig in deze map. Wacht tot die "
               "klaar is en probeer het dan opnieuw.\\n\\nAnother installation of Tolbex is "
               "busy in this folder. Wait until it has finished, then try again.")
WAITING = ("Wachten op een andere installatie in deze map...\\n"
           "Waiting for another installation in this folder...")


def folder_not_written(file):
    return (f"De map kon niet worden beschreven: het bestand\\n{file}\\nwordt vastgehouden door "
            "een ander programma. Sluit dat programma en probeer het opnieuw.\\n\\nThe folder "
            f"could not be written: the file\\n{file}\\nis held by another program. Close that "
            "program and try again.")


class FailureMessages(WindowCase):
    def assert_ended_without_installing(self):
        self.run_.keys("Return", title=None)
        self.assertEqual(self.run_.wait_exit(60), 0)
        self.assertFalse(any(p.exists() for p in shortcut_paths(self.build)))
        self.assertFalse(self.record.exists())

    def test_a_wait_given_up_says_another_installation_is_busy_in_the_folder(self):
        # The folder's lock is held, as a running installation of the same folder holds it;
        # the holder names the folder as the window does, so both meet one lock.
        folder = win_install_dir(self.build)
        self.hold([self.build.path("tests/lock_holder.exe"), folder])
        self.start()
        self.run_.keys("Return")
        waiting = wait_until(lambda: (lambda v: v if transfer_line(v) else None)(
            inspect("window", self.screen, self.build)), 20)
        self.assertIsNotNone(waiting, "the window did not wait in its busy state")
        self.assertEqual((visible(waiting), transfer_line(waiting)), (BUSY_VISIBLE, WAITING))
        box = inspect("box", self.screen, self.build, wait=180)
        self.assertIsNotNone(box, "no box after the wait")
        self.assertEqual((box["title"], box_text(box)), ("Tolbex", [FOLDER_BUSY]))
        self.assert_ended_without_installing()
        self.assertEqual(self.run_.log_lines(), [
            f"Een andere installatie is bezig in {folder}: even wachten",
            f"Wachten op de andere installatie in {folder} opgegeven"])
        self.assertFalse(default_install_dir(self.build).exists())

    def test_a_held_file_names_the_folder_and_the_file_not_the_internet(self):
        # The default folder holds an older core that another program keeps open without
        # sharing, for longer than the write phase retries: both servers' writes fail (the
        # first is down) and the folder stays byte for byte.
        install = default_install_dir(self.build)
        install.mkdir(parents=True)
        core = install / "tolbex_core.dll"
        core.write_bytes(b"an older core")
        before = tree_digest(install)
        make_release(self.work / "site", {
            "tolbex_launcher.exe": self.build.fake_launcher.read_bytes(),
            "tolbex_core.dll": os.urandom(4096)})
        self.hold([self.build.path("tests/file_holder.exe"), win_path(core), "none"])
        with Nginx(self.work / "site", http_port=39706, lifetime=bound(180)):
            self.start()
            self.run_.keys("Return")
            box = inspect("box", self.screen, self.build, wait=120)
            self.assertIsNotNone(box, "no failure box")
            self.assertEqual((box["title"], box_text(box)),
                             ("Tolbex", [folder_not_written(win_install_dir(self.build)
                                                            + "\\tolbex_core.dll")]))
            self.assert_ended_without_installing()
        self.assertEqual(tree_digest(install), before)


if __name__ == "__main__":
    unittest.main()
