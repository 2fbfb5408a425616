"""The player's arrangements of their folders (tests/player_files/arrangements.txt, which the
runtime's file layer runs too) through the worker's ways into the player's files: each row's
arrangement is made, its entry run, and its outcome checked."""

import contextlib
import errno
import fcntl
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from test_player_files import (BACKED_UP, IMPORTED, OLD, RESTORE, busy, hidden, make_tree, new_worker_backups, remove_all,
                               said, snapshot, tree, tree_of, worker_module)

TABLE = Path(__file__).resolve().parents[3] / "tests" / "player_files" / "arrangements.txt"
ENTRIES = ("play", "play-restore", "backup", "restore", "import", "clear")
# The worker's answer for each entry while a game plays on what it changes.
IN_USE = {"play": "Vardenne is already running or being prepared", "backup": "Stop the game before backing up saves.",
          "restore": "Stop the game before restoring saves.", "import": "Stop the game before importing saves.",
          "clear": "Stop the game before clearing the shader cache."}


def table_rows():
    rows = []
    for line in TABLE.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            rows.append(tuple(line.split()))
    return rows


class Scene:
    """A state folder with saves, one backup and a folder to import from; `named` is the state
    folder as the worker is given it, `place` what the row's lines must name, `leads` where its
    link leads."""

    def __init__(self, base):
        self.base = base
        self.state = base / "state"
        self.saves = self.state / "savedata"
        self.backups = self.state / "backups"
        self.imported = base / "import"
        make_tree(self.saves, OLD)
        make_tree(self.backups / RESTORE["name"], BACKED_UP)
        make_tree(self.imported, IMPORTED)
        make_tree(self.state / "cache", {"pipelines.bin": b"compiled"})
        (self.state / "session.lock").touch()  # a state folder that has been used
        self.named = self.state
        self.place = self.leads = None
        self.patches = contextlib.ExitStack()
        self.stray = None  # the bytes of a stray file
        self.identity = None

    def link(self, at, to):
        remove_all(at)
        at.symlink_to(to)
        self.place, self.leads = at, to

    def arrange(self, arrangement):
        where, how = arrangement.split(":")
        drive = self.base / "drive"  # not connected
        if arrangement == "state:in-use":
            # A run started from a shell on this state folder.
            self.hold(self.state)
        elif arrangement == "saves:in-use-elsewhere":
            # A run on another state folder whose savedata link leads to these saves.
            other = self.base / "other"
            other.mkdir()
            (other / "savedata").symlink_to(self.saves)
            self.hold(other)
        elif arrangement == "locks:none":
            self.patches.enter_context(mock.patch.object(fcntl, "fcntl", no_locks(fcntl.fcntl)))
            self.patches.enter_context(mock.patch.object(fcntl, "flock", no_locks(fcntl.flock)))
        elif where == "state":
            self.named = self.base / "named"
            if how == "moved-and-linked":
                self.link(self.named, self.state)
            elif how == "dangling-link":
                remove_all(self.state)
                self.link(self.named, drive / "state")
            elif how == "loop-link":
                remove_all(self.state)
                self.link(self.named, self.named)
            else:
                raise AssertionError(f"no arrangement {arrangement}")
        elif where == "saves":
            if how == "dangling-link":
                self.link(self.saves, drive / "saves")
            elif how == "loop-link":
                self.link(self.saves, self.saves)
            elif how == "link-to-file":
                (self.base / "a-file").write_bytes(b"a file")
                self.link(self.saves, self.base / "a-file")
            elif how == "moved-and-linked":
                os.rename(self.saves, self.base / "moved")
                self.link(self.saves, self.base / "moved")
            elif how in ("file", "pipe"):
                remove_all(self.saves)
                if how == "file":
                    self.stray = b"the player's own bytes"
                    self.saves.write_bytes(self.stray)
                else:
                    os.mkfifo(self.saves)
                self.place = self.saves
            elif how == "missing":
                remove_all(self.saves)
            elif how == "mount-point":
                self.identity = os.stat(self.saves).st_ino
                self.patches.enter_context(mock.patch.object(os, "rename", busy(os.rename, self.saves)))
            elif how == "link-put-in-place":
                self.place, self.leads = self.saves, self.base / "moved"
                self.patches.enter_context(mock.patch.object(
                    worker_module.PlayerFiles, "copy_tree", put_link_first(self.saves, self.leads)))
            else:
                raise AssertionError(f"no arrangement {arrangement}")
        elif where == "backups" and how == "dangling-link":
            self.link(self.backups, drive / "backups")
        elif where == "import" and how == "state-folder":
            self.imported = self.place = self.state
        elif where == "set-aside" and how == "backups-full":
            # A restore cut between its renames; a game made new saves since; the backups are on
            # another drive, which is full.
            os.rename(self.saves, self.state / ".savedata.old")
            make_tree(self.saves, {"NEW/data.bin": b"made by the game"})
            self.place = self.state / ".savedata.old"
            self.patches.enter_context(mock.patch.object(os, "rename", across_drives(os.rename, str(self.backups))))
            self.patches.enter_context(mock.patch.object(
                worker_module.PlayerFiles, "copy_file", full_below(worker_module.PlayerFiles.copy_file,
                                                                   str(self.backups))))
        else:
            raise AssertionError(f"no arrangement {arrangement}")

    def hold(self, user):
        """Starts a run on the user folder `user` that holds it and its saves until the scene ends:
        the runtime, on a program that spins, where the tests have it, else a stand-in that holds
        the same locks as a run (byte 0 of runtime.lock, the real saves folder itself)."""
        if os.environ.get("VARDENNE_RUNTIME_PATH") and os.environ.get("SPIN_BOOT"):
            command = [os.environ["VARDENNE_RUNTIME_PATH"], os.environ["SPIN_BOOT"], "--cpu-only", "--app0",
                       os.environ["SPIN_APP0"], "--user", str(user)]
            ready = "Entering original x86-64 code"
        else:
            command = [sys.executable, "-c", HOLD_AS_A_RUN, str(user)]
            ready = "held"
        run = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)

        def stop():
            run.kill()
            run.wait()
            run.stdin.close()
            run.stdout.close()
        self.patches.callback(stop)
        output = []
        for line in run.stdout:
            output.append(line)
            if ready in line:
                break
        else:
            raise AssertionError(f"the run on {user} did not start: {''.join(output)}")

    def enter(self, worker, entry):
        """Runs the entry; its error (None when done) and the lines said meanwhile."""
        worker.events = []
        calls = {
            "backup": lambda: worker.method_saves_backup({}),
            "restore": lambda: worker.method_saves_restore(RESTORE),
            "import": lambda: worker.method_saves_import({"path": str(self.imported), "confirmed": True}),
            "play": lambda: worker.method_session_start({"mode": "play"}),
            "play-restore": lambda: worker.method_session_start({"mode": "play", "backup": RESTORE["name"],
                                                                 "confirmed": True}),
            "clear": lambda: worker.method_cache_clear({"confirmed": True}),
        }
        try:
            calls[entry]()
        except worker_module.RequestError as e:
            return str(e), said(worker)
        if entry.startswith("play"):
            deadline = time.monotonic() + 30
            while not any(name == "done" for name, _ in worker.events) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert ("done", [0, "play", False]) in worker.events, worker.events
        return None, said(worker)


# Holds runtime.lock and the real saves folder of the user folder argv[1] as a run does.
HOLD_AS_A_RUN = """
import fcntl, os, struct, sys
user = sys.argv[1]
lock = os.open(os.path.join(user, "runtime.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
fcntl.fcntl(lock, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
saves = os.open(os.path.join(user, "savedata"), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
fcntl.flock(saves, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
sys.stdin.read()
"""


def no_locks(call):
    """fcntl.fcntl or fcntl.flock on a drive that keeps no locks: every lock fails with ENOLCK."""
    locks = {fcntl.F_SETLK, fcntl.F_SETLKW, fcntl.F_GETLK, fcntl.F_OFD_SETLK, fcntl.F_OFD_SETLKW, fcntl.F_OFD_GETLK}

    def locking(fd, *args):
        if call is fcntl.flock or args[0] in locks:
            raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))
        return call(fd, *args)
    return locking


def across_drives(rename, folder):
    """os.rename for which `folder` is on another drive than the state folder."""
    def call(source, target, *args, **kwargs):
        if os.fspath(target).startswith(folder + os.sep):
            raise OSError(errno.EXDEV, os.strerror(errno.EXDEV), source)
        return rename(source, target, *args, **kwargs)
    return call


def full_below(copy_file, folder):
    """PlayerFiles.copy_file for which the drive of `folder` is full."""
    def call(self, source, target):
        if os.fspath(target).startswith(folder + os.sep):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), target)
        return copy_file(self, source, target)
    return call


def put_link_first(saves, moved):
    """PlayerFiles.copy_tree that, on its first call, does what a player may do meanwhile: moves
    the saves folder to `moved` and puts a link to it in its place."""
    real = worker_module.PlayerFiles.copy_tree
    done = []

    def call(self, source, target, skip=None):
        if not done:
            done.append(True)
            os.rename(saves, moved)
            saves.symlink_to(moved)
        return real(self, source, target, skip)
    return call


class ArrangementsTest(unittest.TestCase):
    def setUp(self):
        # In memory where the machine offers it: the changes flush every file they copy.
        self.tmp = tempfile.TemporaryDirectory(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        self.base = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_arrangement_of_the_table(self):
        rows = table_rows()
        self.assertGreaterEqual(len(rows), 20, TABLE)
        for arrangement, entry, outcome, roads in rows:
            self.assertIn(roads, ("both", "worker", "runtime"))
            if roads == "runtime":
                continue
            self.assertIn(entry, ENTRIES)
            with self.subTest(arrangement=arrangement, entry=entry):
                try:
                    self.run_row(arrangement, entry, outcome)
                finally:
                    for child in self.base.iterdir():
                        remove_all(child)

    def run_row(self, arrangement, entry, outcome):
        scene = Scene(self.base)
        with scene.patches:
            scene.arrange(arrangement)
            before = snapshot(self.base)
            backups_before = new_worker_backups(scene.state) if scene.backups.is_dir() else []
            worker = worker_module.Worker(str(scene.named), str(self.base), worker_module.Misbehaviour(""))
            error, lines = scene.enter(worker, entry)
            state = worker.state()
            after = snapshot(self.base)
        new = {"restore": BACKED_UP, "play-restore": BACKED_UP, "import": IMPORTED}.get(entry)
        about = [line for line in lines if scene.place and str(scene.place) in line]
        if outcome == "followed":
            self.assertIsNone(error)
            self.assertEqual(lines, [])
            self.assertEqual(os.readlink(scene.place), str(scene.leads))
            self.assertEqual(tree(scene.leads if arrangement.startswith("saves") else scene.saves),
                             tree_of(new or OLD))
        elif outcome == "refused":
            self.assertIsNotNone(error, "done")
            # It names the place, and where a link there leads.
            self.assertIn(f"{scene.place} is a link" if scene.leads else f"{scene.place} holds the saves folder", error)
            if scene.leads:
                self.assertIn(str(scene.leads), error)
            self.assertEqual(lines, [])
            self.assertEqual(snapshot(self.base), before, error)
        elif outcome == "moved-aside":
            self.assertIsNone(error)
            aside = scene.place.parent / f".{scene.place.name}.moved-aside"
            self.assertEqual(lines, [f"vardenne-worker: {scene.place} was "
                                     f"{'a file' if scene.stray else 'a named pipe, socket or device'}, not a "
                                     f"folder; moved it to {aside}\n"])
            if scene.stray:
                self.assertEqual(aside.read_bytes(), scene.stray)
            if new:
                self.assertEqual(tree(scene.saves), tree_of(new))
        elif outcome == "no-saves":
            self.assertEqual(error, f"The save data cannot be backed up: there are no saves in {scene.saves} yet")
            self.assertEqual(len(about), 1 if scene.stray else 0, lines)
            self.assertEqual(new_worker_backups(scene.state), backups_before)
        elif outcome == "swapped-inside":
            self.assertIsNone(error)
            self.assertEqual(lines, [])
            self.assertEqual(tree(scene.saves), tree_of(new))
            self.assertEqual(os.stat(scene.saves).st_ino, scene.identity, "the saves folder was renamed")
            self.assertIn(tree_of(OLD), [tree(scene.backups / n) for n in new_worker_backups(scene.state)])
            self.assertEqual(len(new_worker_backups(scene.state)), len(backups_before) + 1)
        elif outcome == "kept-link":
            self.assertEqual(error, f"The saves cannot be replaced: {scene.saves} was changed while the saves were "
                                    "copied; nothing was replaced. Try again.")
            self.assertEqual(os.readlink(scene.saves), str(scene.leads))
            self.assertEqual(tree(scene.leads), tree_of(OLD))
            self.assertEqual(new_worker_backups(scene.state), backups_before)
        elif outcome == "play-set-aside":
            self.assertIsNone(error)
            self.assertEqual(len(about), 1, lines)
            self.assertIn("cannot be kept as a backup", about[0])
            self.assertIn("No space left on device", about[0])
            self.assertEqual(tree(scene.place), tree_of(OLD))
            self.assertIn(str(scene.place), state["saves_error"])
            self.assertEqual(state["backups"], backups_before)
        elif outcome == "in-use":
            self.assertEqual(error, IN_USE[entry])
            self.assertEqual(lines, [])
            self.assertEqual(after, before)
        elif outcome == "unlocked":
            self.assertIsNone(error)
            if new:
                self.assertEqual(tree(scene.saves), tree_of(new))
            # Each lock the entry takes is named once: the player-state lock, the folder the saves
            # are in and the saves folder.
            self.assertEqual(sorted(lines), sorted(
                f"vardenne-worker: {place} cannot be locked (No locks available): its drive keeps no such locks, and "
                "nothing keeps another launcher or run off it; this goes on\n"
                for place in (scene.state / "session.lock", scene.state, scene.saves)))
        else:
            self.fail(f"no outcome {outcome}")
        if outcome not in ("refused", "in-use"):
            # What a change works with is never left behind.
            self.assertEqual([n for n in hidden(scene.state) + hidden(scene.saves)
                              if not n.endswith(".moved-aside") and n != ".savedata.old"], [])


if __name__ == "__main__":
    unittest.main()
