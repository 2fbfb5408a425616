"""The player's arrangements of their folders (tests/player_files/arrangements.txt, which the
runtime's file layer runs too) through the worker's ways into the player's files: each row's
arrangement is made, its entry run, and its outcome checked.

Rows on a real drive (a tmpfs, or a folder bound in its place, in a mount namespace of the row's
own) run in a child process as root; the entries on a drive's top run twice, as the player (a
user of no privilege, who cannot read the drive's own lost+found) and as root (who can). Where
no such namespace can be had, they are skipped."""

import contextlib
import ctypes
import errno
import fcntl
import json
import os
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
from pathlib import Path
from unittest import mock

from test_player_files import (BACKED_UP, IMPORTED, OLD, RESTORE, STATE_ID, busy, hidden, make_tree, new_worker_backups,
                               remove_all, said, snapshot, tree, tree_of, worker_module)

TABLE = Path(__file__).resolve().parents[3] / "tests" / "player_files" / "arrangements.txt"
ENTRIES = ("play", "play-restore", "backup", "restore", "import", "clear", "settings")
# The worker's answer for each entry while a game plays on what it changes.
IN_USE = {"play": "Vardenne is already running or being prepared", "backup": "Stop the game before backing up saves.",
          "restore": "Stop the game before restoring saves.", "import": "Stop the game before importing saves.",
          "clear": "Stop the game before clearing the shader cache."}

# What a refusal of a link where a folder belongs tells the player to do, by what the link is.
CONNECT = "connect what it leads to, or put the folder back in the link's place"
POINT = "point the link at a folder, or put the folder back in the link's place"
ADVICE = {"dangling-link": CONNECT, "loop-link": POINT, "link-to-file": POINT}

# Saves a game made while a change had set the player's aside, of the same names as theirs.
MADE_BY_THE_GAME = {"SAVE0/data.bin": b"made by the game 0", "SAVE1/data.bin": b"made by the game 1"}


def table_rows():
    rows = []
    for line in TABLE.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            rows.append(tuple(line.split()))
    return rows


# Mounts, in a mount namespace of the process's own.
_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, MS_BIND, MS_REC, MS_PRIVATE = 0x20000, 0x1000, 0x4000, 0x40000


def _checked(result):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def mount(source, target, kind=None, flags=0, options=None):
    encode = lambda text: None if text is None else os.fsencode(str(text))  # noqa: E731
    _checked(_libc.mount(encode(source), encode(target), encode(kind), flags, encode(options)))


MNT_DETACH = 2


def unmount(target, flags=0):
    """Takes the drive out; with MNT_DETACH also while files on it are open (as a drive pulled
    out is): what is open stays usable, while its paths lead to the folder it was mounted on."""
    _checked(_libc.umount2(os.fsencode(str(target)), flags))


def player_uid():
    """A user id that no account has: the player, without any privilege."""
    return next(uid for uid in range(61000, 65000) if not _account(uid))


def _account(uid):
    try:
        return pwd.getpwuid(uid)
    except KeyError:
        return None


def in_a_mount_namespace(action):
    """Runs `action` in a child process in a mount namespace of its own (nothing it mounts is seen
    outside it); what failed there, as text, or None. Raises SkipTest where no such namespace can
    be had, or where the action skips."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting a drive needs root (a mount namespace of the test's own)")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        text, code = "", 1
        try:
            try:
                _checked(_libc.unshare(CLONE_NEWNS))
                mount("none", "/", None, MS_REC | MS_PRIVATE)
            except OSError as e:
                text, code = f"no mount namespace: {e}", 2
            else:
                action()
                code = 0
        except unittest.SkipTest as e:
            text, code = str(e), 2
        except BaseException:  # noqa: BLE001 - told to the parent
            text = traceback.format_exc()
        finally:
            os.write(write, text.encode())
            os._exit(code)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        text = f.read().decode()
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code == 2:
        raise unittest.SkipTest(text)
    return None if code == 0 else text or f"the child ended with {code}"


class Scene:
    """A state folder with saves, one backup and a folder to import from; `named` is the state
    folder as the worker is given it, `place` what the row's lines must name, `leads` where its
    link leads."""

    def __init__(self, base, install, as_root=False):
        self.base = base
        self.install = install  # the installation the worker runs from
        self.as_root = as_root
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
        self.place = self.leads = self.how = None
        self.patches = contextlib.ExitStack()
        self.stray = None  # the bytes of a stray file
        self.identity = None
        self.player = None  # the user the entry runs as, when not the test's own
        self.drive = None  # a drive's top: (its path, where its content is when bound there)
        self.drive_entry = None  # the drive's own entry there, and its identity
        self.waiting = []  # set-aside saves (and their copy) that stay, and why they cannot be kept
        self.why = None
        self.game = None  # the runtime's command line that Play starts, for a game that plays on
        self.left = None  # where the game writes the id of the program it leaves behind
        self.kind = None  # what stands where a file belongs, moved aside
        self.gate = None  # what happens while the game's start waits, before it goes on
        self.inside_wait = None  # and what came of it
        self.late = False  # the game comes after the worker stopped waiting for it
        self.code = None  # the exit code of a run that ends at once

    def link(self, at, to):
        remove_all(at)
        at.symlink_to(to)
        self.place, self.leads = at, to

    def arrange(self, arrangement):
        where, how = arrangement.split(":")
        self.how = how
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
        elif arrangement in ("locks:none", "locks:failing"):
            error = errno.ENOLCK if how == "none" else errno.EINVAL
            self.patches.enter_context(mock.patch.object(fcntl, "fcntl", no_locks(fcntl.fcntl, error)))
            self.patches.enter_context(mock.patch.object(fcntl, "flock", no_locks(fcntl.flock, error)))
        elif arrangement == "locks:child-outlives":
            # The runtime, on a game that leaves a program behind it.
            self.play_game("LEAVE_CHILD_BOOT", "LEAVE_CHILD_APP0")
            self.left = self.state / "left-child.pid"
        elif arrangement == "locks:wrapper-closes":
            # The runtime, started through a program that closes what it was passed.
            self.play_game("SPIN_BOOT", "SPIN_APP0", [sys.executable, "-c", CLOSE_AND_START])
        elif where == "locks" and how in WRAPPERS:
            # The runtime, started through a program as players start games.
            self.play_game("SPIN_BOOT", "SPIN_APP0", WRAPPERS[how](self))
            if how == "wrapper-waits":
                self.gate = self.restore_inside_the_wait
            elif how == "helper-left":
                self.left = self.state / "left-child.pid"
        elif arrangement == "locks:shell-background":
            self.play_game("SPIN_BOOT", "SPIN_APP0", ["/bin/sh", "-c", '"$@" & exit 0', "sh"])
        elif arrangement == "locks:front-end-late":
            # It starts the game three seconds after it ended; the worker waits one for a game.
            self.patches.enter_context(mock.patch.object(worker_module, "GAME_START", 1.0))
            self.play_game("SPIN_BOOT", "SPIN_APP0", ["/bin/sh", "-c", '(sleep 3; exec "$@") </dev/null >/dev/null 2>&1 & '
                                                                       'exit 0', "sh"])
            self.late = True
        elif arrangement == "locks:program-running":
            self.play_game("SPIN_BOOT", "SPIN_APP0")
            self.game = self.hand_to_a_running_program(self.game)
        elif where == "locks" and how.startswith("setsid-"):
            boot, app0, self.code = {"setsid-boot-missing": ("SPIN_BOOT", "SPIN_APP0", 1),
                                     "setsid-exits": ("EXITS_BOOT", "EXITS_APP0", 100),
                                     "setsid-faults": ("FAULTS_BOOT", "FAULTS_APP0", 3)}[how]
            self.play_game(boot, app0, ["setsid"])
            if how == "setsid-boot-missing":
                self.game[self.game.index(os.environ[boot])] = str(self.base / "missing.boot")
                (self.state / "worker-fixture.json").write_text(json.dumps({"session": {"command": self.game}}))
        elif arrangement == "state:killed-worker":
            self.play_game("SPIN_BOOT", "SPIN_APP0")
            self.play_in_a_killed_worker()
            self.game = None
        elif arrangement == "state:number-reused":
            # The runtime, started through a program that closes what it was passed and opens
            # another folder under the number the state folder was handed in.
            self.play_game("SPIN_BOOT", "SPIN_APP0", [sys.executable, "-c", REOPENS_THE_NUMBER])
        elif arrangement == "saves:raced-by-a-run":
            # A run from a shell takes the saves as soon as the restore has swapped them in.
            swap = worker_module.PlayerFiles.swap_saves

            def swap_then_run(files, *args, **kwargs):
                swap(files, *args, **kwargs)
                self.hold(self.state)
            self.patches.enter_context(mock.patch.object(worker_module.PlayerFiles, "swap_saves", swap_then_run))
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
            elif how == "file":
                remove_all(self.state)
                self.stray = b"the player's own bytes"
                self.state.write_bytes(self.stray)
                self.named = self.place = self.state
            elif how in ("drive-taken-out", "drive-top-taken-out", "drive-out-at-start", "drive-top-out-at-start"):
                # The state folder, named as it is, on a drive (a folder bound in its place) that
                # is taken out once the worker has opened it, or before a later worker starts
                # (after an earlier one found it): in a folder on the drive, or its top.
                self.on_a_drive(top="-top-" in how)
                if how.endswith("at-start"):
                    worker_module.Worker(str(self.named), str(self.install), worker_module.Misbehaviour(""))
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
                self.stray_at(self.saves, how)
            elif how == "missing":
                remove_all(self.saves)
            elif how == "empty":
                remove_all(self.saves)
                self.saves.mkdir()
            elif how == "leftover-copy":
                # Only what a swap inside the folder was copying when it was cut short.
                remove_all(self.saves)
                make_tree(self.saves / ".savedata.new", BACKED_UP)
            elif how == "mount-point":
                self.identity = os.stat(self.saves).st_ino
                self.patches.enter_context(mock.patch.object(os, "rename", busy(os.rename, self.saves)))
            elif how in ("drive-top", "drive-top-empty"):
                self.drive_top(self.saves, {} if how == "drive-top-empty" else OLD)
                self.identity = os.stat(self.saves).st_ino
            elif how == "link-put-in-place":
                self.place, self.leads = self.saves, self.base / "moved"
                self.patches.enter_context(mock.patch.object(
                    worker_module.PlayerFiles, "copy_tree", put_link_first(self.saves, self.leads)))
            else:
                raise AssertionError(f"no arrangement {arrangement}")
        elif where == "logs" and how in ("file", "pipe", "socket"):
            self.stray_at(self.state / "logs", how)
        elif where == "backups" and how == "dangling-link":
            self.link(self.backups, drive / "backups")
        elif where == "swap-record":
            # A folder of the player's under the name of a swap's record, beside the saves or in
            # a saves folder at the top of a drive.
            if how == "folder-inside":
                self.patches.enter_context(mock.patch.object(os, "rename", busy(os.rename, self.saves)))
            self.place = (self.saves if how == "folder-inside" else self.state) / ".savedata.swap"
            make_tree(self.place, {"notes.txt": b"the player's own notes"})
            self.kind = "a folder, not a file"
        elif where == "import" and how == "state-folder":
            self.imported = self.place = self.state
        elif where == "import" and how == "drive-top":
            self.imported.mkdir(exist_ok=True)
            self.drive_top(self.imported, IMPORTED)
        elif where == "set-aside" and how == "no-copy":
            # Saves set aside, and nothing else of a change: an earlier worker's, or the player's.
            os.rename(self.saves, self.state / ".savedata.old")
            self.place = self.state / ".savedata.old"
            make_tree(self.saves, MADE_BY_THE_GAME)
        elif where == "set-aside-inside" and how == "no-copy":
            self.place = self.saves / ".savedata.old"
            os.mkdir(self.place)
            for name in {rel.split("/")[0] for rel in OLD}:
                os.rename(self.saves / name, self.place / name)
            self.patches.enter_context(mock.patch.object(os, "rename", busy(os.rename, self.saves)))
            make_tree(self.saves, MADE_BY_THE_GAME)
        elif where in ("set-aside", "set-aside-inside") and how in ("backups-full", "backups-dangling-link"):
            if where == "set-aside":
                # A restore cut between its renames: the saves set aside, its copy beside them
                # not yet in their place; a game made new saves since.
                os.rename(self.saves, self.state / ".savedata.old")
                make_tree(self.state / ".savedata.1234-0badcafe.partial", BACKED_UP)
                self.place = self.state / ".savedata.old"
                self.waiting = [self.place, self.state / ".savedata.1234-0badcafe.partial"]
            else:
                # The same at the top of a drive, where the saves are moved out into a folder in
                # it: cut short once they all were, and the game made saves of the same names.
                self.place = self.saves / ".savedata.out"
                os.mkdir(self.place)
                for name in {rel.split("/")[0] for rel in OLD}:
                    os.rename(self.saves / name, self.place / name)
                self.patches.enter_context(mock.patch.object(os, "rename", busy(os.rename, self.saves)))
                self.waiting = [self.place]
            make_tree(self.saves, MADE_BY_THE_GAME)
            if how == "backups-full":
                # The backups are on another drive, where the set-aside saves do not fit.
                self.why = "No space left on device"
                self.patches.enter_context(mock.patch.object(os, "rename", across_drives(os.rename,
                                                                                         str(self.backups))))
                self.patches.enter_context(mock.patch.object(
                    worker_module.PlayerFiles, "copy_file", full_below(worker_module.PlayerFiles.copy_file,
                                                                       str(self.backups), str(self.place))))
            else:
                os.rename(self.backups, self.base / "backups-elsewhere")
                self.backups.symlink_to(drive / "backups")
                self.why = f"{self.backups} is a link that leads nowhere ({drive / 'backups'})"
        else:
            raise AssertionError(f"no arrangement {arrangement}")

    def on_a_drive(self, top):
        """Moves the state folder onto a drive (a folder bound in its place at base/drive): into a
        folder on it, or to its top."""
        drive, content = self.base / "drive", self.base / "stick"
        content.mkdir()
        os.rename(self.state, content if top else content / "state")
        drive.mkdir()
        mount(content, drive, None, MS_BIND)
        self.drive = (drive, content)
        self.named = self.place = drive if top else drive / "state"
        self.state, self.saves, self.backups = self.named, self.named / "savedata", self.named / "backups"

    def stray_at(self, path, how):
        """What is no folder where the folder `path` belongs."""
        remove_all(path)
        if how == "file":
            self.stray = b"the player's own bytes"
            path.write_bytes(self.stray)
        elif how == "pipe":
            os.mkfifo(path)
        else:
            with socket.socket(socket.AF_UNIX) as listening:
                listening.bind(str(path))
        self.place = path

    def drive_top(self, folder, files):
        """Makes `folder` the top of a drive of its own (a tmpfs) that holds `files` and the
        drive's lost+found as mkfs makes it (root's, open to root only); the player's entry runs
        as a user of no privilege, to whom the rest of the scene is given."""
        remove_all(folder)
        folder.mkdir()
        mount("tmpfs", folder, "tmpfs", 0, "size=8m,mode=0755")
        self.drive = (folder, None)
        make_tree(folder, files)
        lost = folder / "lost+found"
        lost.mkdir(mode=0o700)
        self.drive_entry = (lost, os.lstat(lost))
        if self.as_root:
            return
        self.player = player_uid()
        # The game the player's Play starts: one that any user may run.
        (self.state / "worker-fixture.json").write_text(json.dumps({"session": {"command": ["/bin/sh", "-c", ":"]}}))
        for at, folders, files in os.walk(self.base):
            for path in [at] + [os.path.join(at, n) for n in folders + files]:
                if path != str(lost):
                    os.lchown(path, self.player, self.player)
            folders[:] = [n for n in folders if os.path.join(at, n) != str(lost)]

    @contextlib.contextmanager
    def as_the_player(self):
        """Runs the block as the player, when the row names one (root comes back after it)."""
        if self.player is None:
            yield
            return
        # What the worker loads as it goes is loaded first: the interpreter's own files may be
        # where only their owner reads (a root's home).
        "".encode("utf-8-sig")
        os.setgroups([])
        os.setresgid(self.player, self.player, 0)
        os.setresuid(self.player, self.player, 0)
        try:
            yield
        finally:
            os.setresuid(0, 0, 0)
            os.setresgid(0, 0, 0)

    def play_game(self, boot, app0, wrapper=()):
        """Makes Play start the runtime on the game of the environment's `boot` and `app0`,
        through `wrapper`; where the tests have no runtime, the row is skipped."""
        if not (os.environ.get("VARDENNE_RUNTIME_PATH") and os.environ.get(boot)):
            raise unittest.SkipTest("the runtime and its test games are not built here")
        self.game = [*wrapper, os.environ["VARDENNE_RUNTIME_PATH"], os.environ[boot], "--cpu-only", "--app0",
                     os.environ[app0], "--user", str(self.state)]
        (self.state / "worker-fixture.json").write_text(json.dumps({"session": {"command": self.game}}))

    def hand_to_a_running_program(self, game):
        """Starts a program that runs until the scene ends and starts each command written to its
        named pipe (as a terminal or a multiplexer already open does); Play's command that asks it
        to start `game`, which then belongs to none of the session's programs."""
        pipe = self.base / "start-here"
        os.mkfifo(pipe)
        server = subprocess.Popen([sys.executable, "-c", RUNS_WHAT_IT_IS_ASKED, str(pipe)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

        def stop():
            server.kill()
            server.wait()
        self.patches.callback(stop)
        command = [sys.executable, "-c", ASKS_TO_RUN, str(pipe), *game]
        (self.state / "worker-fixture.json").write_text(json.dumps({"session": {"command": command}}))
        return command

    def play_in_a_killed_worker(self):
        """Play in a worker of its own, killed once the game plays; the game plays on, and is
        ended with the scene."""
        worker = subprocess.Popen([sys.executable, "-B", worker_module.__file__, "--state-dir", str(self.state),
                                   "--installation-root", str(self.install)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        record = self.state / "runtime.run"

        def end_game():
            with contextlib.suppress(OSError, ValueError, IndexError):
                os.kill(int(record.read_text().split()[1]), signal.SIGKILL)
        self.patches.callback(end_game)
        try:
            worker.stdin.write(json.dumps({"version": 1, "id": 1, "method": "session.start",
                                           "params": {"mode": "play"}}) + "\n")
            worker.stdin.flush()
            for line in worker.stdout:
                if "Entering original x86-64 code" in line or '"done"' in line:
                    break
        finally:
            worker.kill()
            worker.wait()
            worker.stdin.close()
            worker.stdout.close()

    def observe(self, worker):
        """While the game plays: whether the state is busy, the answer to an update's preflight,
        and the end that Stop brings (the game gives its user folder back)."""
        busy = worker.state()["busy"]
        try:
            worker.method_updates_preflight({})
            update = None
        except worker_module.RequestError as e:
            update = str(e)
        events = len(getattr(worker, "events", []))
        stopping = worker.method_session_stop({})
        deadline = time.monotonic() + 60
        while (worker.files.run_held() or worker.session is not None) and time.monotonic() < deadline:
            time.sleep(0.05)
        return {"busy": busy, "update": update, "stopping": stopping, "held after": worker.files.run_held(),
                "ends": [data for name, data in getattr(worker, "events", [])[events:] if name == "done"]}

    def starting(self):
        """What happens before the worker starts: the drive is taken out (an earlier worker of
        the installation found the state folder on it)."""
        if self.how in ("drive-out-at-start", "drive-top-out-at-start"):
            unmount(self.drive[0])

    def started(self):
        """What happens once the worker has opened the state folder: its drive is taken out."""
        if self.how in ("drive-taken-out", "drive-top-taken-out"):
            unmount(self.drive[0])

    def drive_back(self):
        mount(self.drive[1], self.drive[0], None, MS_BIND)

    def restore_inside_the_wait(self):
        """While the program between Play and the run waits: a restore by the worker of another
        state folder, whose savedata link leads to these saves (it waits a second for their place);
        then the program goes on."""
        deadline = time.monotonic() + 60
        while not (self.base / "waiting").exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        other = self.base / "other"
        other.mkdir()
        (other / "savedata").symlink_to(self.saves)
        make_tree(other / "backups" / RESTORE["name"], BACKED_UP)
        second = worker_module.Worker(str(other), str(self.install), worker_module.Misbehaviour(""))
        began = time.monotonic()
        try:
            second.method_saves_restore(RESTORE)
            refusal = None
        except worker_module.RequestError as e:
            refusal = str(e)
        self.inside_wait = {"refusal": refusal, "saves": tree(self.saves), "waited": time.monotonic() - began}
        (self.base / "go").touch()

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
            "settings": lambda: worker.method_settings_set({"values": {"frame_rate": 90}}),
            "clear": lambda: worker.method_cache_clear({"confirmed": True}),
        }
        try:
            with self.as_the_player():
                calls[entry]()
        except worker_module.RequestError as e:
            return str(e), said(worker)
        if self.game:
            # The game plays on: it has started once it holds its user folder (or has ended), and
            # is stopped with the scene. A game that comes late is followed by the worker's watch.
            self.patches.callback(stop_session, worker)
            if self.late:
                threading.Thread(target=worker.watch_runs, daemon=True).start()
                self.patches.callback(worker.closed.set)
            if self.gate:
                self.gate()
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not (
                    any(name == "done" for name, _ in worker.events) and not self.late or
                    self.code is None and worker.files.run_held() and (not self.late or worker.session is not None)):
                time.sleep(0.01)
            return None, said(worker)
        if entry.startswith("play"):
            deadline = time.monotonic() + 30
            while not any(name == "done" for name, _ in worker.events) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert ("done", [0, "play", False]) in worker.events, worker.events
        return None, said(worker)


# Starts each command (a JSON list) written to the named pipe argv[1], as a terminal or a
# multiplexer already open does when asked; its programs' output goes nowhere.
RUNS_WHAT_IT_IS_ASKED = """import json, subprocess, sys
started = []
while True:
    with open(sys.argv[1]) as pipe:
        asked = pipe.read()
    if asked:
        started.append(subprocess.Popen(json.loads(asked), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
    started = [program for program in started if program.poll() is None]
"""
# Asks the program above to start the program of its arguments, and ends.
ASKS_TO_RUN = "import json, sys; open(sys.argv[1], 'w').write(json.dumps(sys.argv[2:]))"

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


def no_locks(call, error=errno.ENOLCK):
    """fcntl.fcntl or fcntl.flock on a drive that keeps no locks: every lock fails with ENOLCK (or
    `error`)."""
    locks = {fcntl.F_SETLK, fcntl.F_SETLKW, fcntl.F_GETLK, fcntl.F_OFD_SETLK, fcntl.F_OFD_SETLKW, fcntl.F_OFD_GETLK}

    def locking(fd, *args):
        if call is fcntl.flock or args[0] in locks:
            raise OSError(error, os.strerror(error))
        return call(fd, *args)
    return locking


# Closes every descriptor it was passed beyond the standard ones, then starts the program of its
# arguments: as sudo, a sandbox or a launch tool may.
CLOSE_AND_START = "import os, sys; os.closerange(3, 65536); os.execv(sys.argv[1], sys.argv[1:])"
# The same, waiting before it starts it (as sudo does while it asks or logs): once it has closed
# them, it makes the file "waiting" in the folder argv[1], and waits until the file "go" is there.
CLOSE_WAIT_AND_START = """import os, sys, time
os.closerange(3, 65536)
open(os.path.join(sys.argv[1], "waiting"), "w").close()
while not os.path.exists(os.path.join(sys.argv[1], "go")):
    time.sleep(0.01)
os.execv(sys.argv[2], sys.argv[2:])
"""
# Starts the program of its arguments and stays until it ends (a launch script; its own
# descriptors are not passed on).
STAYS_AND_STARTS = "import subprocess, sys; sys.exit(subprocess.call(sys.argv[1:]))"
# Closes what it was passed, opens another folder under the number the state folder was handed in,
# then starts the program of its arguments.
REOPENS_THE_NUMBER = """import os, sys
number = int(os.environ["VARDENNE_USER_FD"].split(":")[0])
os.closerange(3, 65536)
other = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
if other != number:
    os.dup2(other, number)
os.set_inheritable(number, True)
os.execv(sys.argv[1], sys.argv[1:])
"""
# Starts the program of its arguments with nearly every descriptor it may have open (all but two
# of a soft limit of 1024), as a launcher that leaks them may.
FILLS_AND_STARTS = """import os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
while True:
    fd = os.open("/dev/null", os.O_RDONLY)
    os.set_inheritable(fd, True)
    if fd >= 1021:
        break
os.execv(sys.argv[1], sys.argv[1:])
"""


def usable(command):
    """Raises SkipTest unless the command can be run here, without a password."""
    if os.geteuid() != 0 or not shutil.which(command[0]) or subprocess.run(
            command + ["true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            timeout=60).returncode != 0:
        raise unittest.SkipTest(f"{command[0]} cannot run a program as root here")
    return command


def many_descriptors(scene):
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 4096:
        raise unittest.SkipTest("the hard limit of open files is too low to raise the soft one past 1024")
    return [sys.executable, "-c", FILLS_AND_STARTS]


# The programs that players put between Play and the game, each the beginning of Play's command.
WRAPPERS = {
    "wrapper-waits": lambda scene: [sys.executable, "-c", CLOSE_WAIT_AND_START, str(scene.base)],
    "env-cleared": lambda scene: ["env", "-i", f"PATH={os.environ.get('PATH', '/usr/bin:/bin')}"],
    "parent-stays": lambda scene: [sys.executable, "-c", STAYS_AND_STARTS],
    "su-login": lambda scene: usable(["su", "-l", "root", "-c", 'exec "$0" "$@"', "--"]),
    "sudo": lambda scene: usable(["sudo", "-n", "-u", "root", "--"]),
    "helper-left": lambda scene: ["/bin/sh", "-c", 'sleep 300 </dev/null >/dev/null 2>&1 & echo $! > left-child.pid; '
                                               'exec "$@"', "sh"],
    "many-descriptors": many_descriptors,
}


def stop_session(worker):
    """Stops the worker's session, if one runs, and waits for its end."""
    with worker.lock:
        session = worker.session
    if session is None:
        return
    worker.method_session_stop({})
    session["thread"].join(30)


def saves_kept(saves):
    """Whether a run holds the keeper of the saves: another open of them cannot take it."""
    fd = os.open(saves, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def across_drives(rename, folder):
    """os.rename for which `folder` is on another drive than the state folder."""
    def call(source, target, *args, **kwargs):
        inside = [os.fspath(path).startswith(folder + os.sep) for path in (source, target)]
        if inside[0] != inside[1]:
            raise OSError(errno.EXDEV, os.strerror(errno.EXDEV), source)
        return rename(source, target, *args, **kwargs)
    return call


def full_below(copy_file, folder, source):
    """PlayerFiles.copy_file for which the drive of `folder` has no room for what is copied from
    the folder `source`."""
    def call(self, copied, target):
        if os.fspath(target).startswith(folder + os.sep) and os.fspath(copied).startswith(source + os.sep):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), target)
        return copy_file(self, copied, target)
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


def holds(folder, name):
    """Whether an entry of that name is anywhere in the folder."""
    return any(name in folders + files for _, folders, files in os.walk(folder))


class PlayerFolders(unittest.TestCase):
    """The player's folders (base) and the installation the worker runs from, apart."""

    def setUp(self):
        # In memory where the machine offers it: the changes flush every file they copy.
        self.tmp = tempfile.TemporaryDirectory(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        os.chmod(self.tmp.name, 0o755)  # the player's entries reach their files through it
        self.base = Path(self.tmp.name, "player")
        self.base.mkdir()
        self.install = Path(self.tmp.name, "install")
        self.install.mkdir()

    def tearDown(self):
        self.tmp.cleanup()

    def clear(self):
        for child in list(self.base.iterdir()) + list(self.install.iterdir()):
            remove_all(child)


class ArrangementsTest(PlayerFolders):
    def let_go(self, scene, worker, error):
        """The game, or the program that started it, left a program behind it (the game's holds its
        output); once the game has ended (it quits: the program it left is not stopped with it),
        the session ends all the same, and that program holds none of its locks: Play and a backup
        go through while it lives."""
        self.assertIsNone(error)
        self.assertNotIn("done", [name for name, _ in worker.events], worker.events)
        deadline = time.monotonic() + 30
        while not (scene.left.exists() and scene.left.read_text().strip()) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = int(scene.left.read_text())
        try:
            with worker.lock:
                session = worker.session
            os.kill(session["process"].pid, signal.SIGTERM)
            session["thread"].join(30)
            self.assertIn("done", [name for name, _ in worker.events], worker.events)
            os.kill(left, 0)  # it lives on
            if scene.how == "child-outlives":
                # The program the game left holds its output: the log says from where it was not read.
                self.assertTrue(Path(worker.logfile).read_text().endswith(
                    "vardenne-worker: the session has ended; its output is no longer read from here on (a program "
                    "it left behind still holds it)\n"))
            worker.fixture, scene.game = {}, None  # the next Play starts a game that ends at once
            self.assertEqual(scene.enter(worker, "play"), (None, []))
            self.assertIsNotNone(worker.method_saves_backup({})["path"])
        finally:
            os.kill(left, signal.SIGKILL)

    def test_every_arrangement_of_the_table(self):
        rows = table_rows()
        self.assertGreaterEqual(len(rows), 20, TABLE)
        for arrangement, entry, outcome, roads in rows:
            self.assertIn(roads, ("both", "worker", "runtime"))
            if roads == "runtime":
                continue
            self.assertIn(entry, ENTRIES)
            users = ("the player", "root") if arrangement.endswith(("drive-top", "drive-top-empty")) else (None,)
            for user in users:
                with self.subTest(arrangement=arrangement, entry=entry, user=user):
                    try:
                        if "drive" in arrangement:
                            failed = in_a_mount_namespace(lambda: self.run_row(arrangement, entry, outcome,
                                                                               user == "root"))
                            self.assertIsNone(failed, failed)
                        else:
                            self.run_row(arrangement, entry, outcome)
                    finally:
                        self.clear()

    def run_row(self, arrangement, entry, outcome, as_root=False):
        scene = Scene(self.base, self.install, as_root)
        with scene.patches:
            scene.arrange(arrangement)
            before = snapshot(self.base)
            backups_before = new_worker_backups(scene.state) if scene.backups.is_dir() else []
            scene.starting()
            with scene.as_the_player():
                worker = worker_module.Worker(str(scene.named), str(self.install), worker_module.Misbehaviour(""))
            at_start = said(worker)  # what its start put right
            scene.started()
            error, lines = scene.enter(worker, entry)
            # A game that plays on is looked at while it plays.
            playing = scene.game and {"ended": "done" in [name for name, _ in worker.events],
                                      "kept": saves_kept(scene.saves)}
            events = list(getattr(worker, "events", []))
            observed = scene.observe(worker) if outcome in ("plays", "found") else None
            if outcome == "let-go":
                self.let_go(scene, worker, error)
            with scene.as_the_player():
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
            # It names the place, where a link there leads, and what to do.
            if scene.leads:
                self.assertIn(f"{scene.place} is a link", error)
                self.assertIn(str(scene.leads), error)
                self.assertTrue(error.endswith(f"; {ADVICE[scene.how]}"), error)
            elif scene.stray:
                self.assertIn(f"{scene.place} is a file, not a folder", error)
            else:
                self.assertIn(f"{scene.place} holds the saves folder", error)
            self.assertEqual(lines, [])
            self.assertEqual(snapshot(self.base), before, error)
        elif outcome == "gone":
            # At a drive's top only the drive puts the folder back (the empty folder it was mounted
            # on is there), or the record of it deleted, to start afresh.
            self.assertEqual(error, f"The player state folder cannot be reached: {scene.place} is gone (the drive it "
                                    "is on may have been taken out); nothing is made in its place: "
                                    f"{gone_step(worker, scene.place, scene.place == scene.drive[0])}")
            self.assertEqual(lines, [])
            self.assertIn(error, state["saves_error"])
            self.assertIn(error, state["settings_error"])
            # Nothing was made where it was, and once the drive is back the same entry goes through
            # on what the player had there.
            self.assertEqual(os.listdir(scene.drive[0]), [])
            scene.drive_back()
            self.assertEqual(snapshot(self.base), before)
            self.assertEqual(scene.enter(worker, entry), (None, []))
            self.assertEqual(tree(scene.saves), tree_of(new or OLD))
        elif outcome == "moved-aside":
            self.assertIsNone(error)
            aside = scene.place.parent / f".{scene.place.name}.moved-aside"
            kind = scene.kind or ("a file" if scene.stray else "a named pipe, socket or device") + ", not a folder"
            # By the entry, or by the worker's start, which puts right what a change may have left.
            self.assertEqual(at_start + lines, [f"vardenne-worker: {scene.place} was {kind}; moved it to {aside}\n"])
            if scene.stray:
                self.assertEqual(aside.read_bytes(), scene.stray)
            if scene.kind:
                self.assertEqual(tree(aside), tree_of({"notes.txt": b"the player's own notes"}))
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
        elif outcome == "drive-entries-left":
            # Done as anywhere else: the saves are the new ones, and a backup holds the old ones.
            self.assertIsNone(error)
            self.assertEqual(lines, [])
            saves = tree(scene.saves)
            if scene.drive[0] == scene.saves:
                self.assertEqual(saves.pop("lost+found"), "folder")
            self.assertEqual(saves, tree_of(new or OLD))
            made = [n for n in new_worker_backups(scene.state) if n not in backups_before]
            self.assertEqual([tree(scene.backups / n) for n in made], [tree_of(OLD)])
        elif outcome == "kept-link":
            self.assertEqual(error, f"The saves cannot be replaced: {scene.saves} was changed while the saves were "
                                    "copied; nothing was replaced. Try again.")
            self.assertEqual(os.readlink(scene.saves), str(scene.leads))
            self.assertEqual(tree(scene.leads), tree_of(OLD))
            self.assertEqual(new_worker_backups(scene.state), backups_before)
        elif outcome == "set-aside-stays":
            # The entry goes on; one line names the set-aside saves and why they cannot be kept
            # as a backup, and the state says it; they stay as they were.
            self.assertIsNone(error)
            self.assertEqual(len(about), 1, lines)
            self.assertIn("cannot be kept as a backup", about[0])
            self.assertIn(scene.why, about[0])
            self.assertEqual(tree(scene.place), tree_of(OLD))
            self.assertIn(str(scene.place), state["saves_error"])
            made = [n for n in state["backups"] if n not in backups_before]
            self.assertEqual([tree(scene.backups / n) for n in made],
                             [tree_of(MADE_BY_THE_GAME)] if entry == "backup" else [])
        elif outcome == "in-use":
            self.assertEqual(error, IN_USE[entry])
            self.assertEqual(lines, [])
            self.assertEqual(after, before)
        elif outcome == "plays":
            # The game the worker started plays, however it was started, and keeps its saves from a
            # second run. While its start waited, their place stayed locked: another launcher's
            # restore of them waited, and was refused.
            self.assertIsNone(error)
            if scene.late:
                # The starter ended with 0 and no game: one that did not start; the game that came
                # later is a session of its own.
                self.assertEqual(playing, {"ended": True, "kept": True}, events)
                ends = [(i, data) for i, (name, data) in enumerate(events) if name == "done"]
                self.assertEqual([data for _, data in ends], [[1, "play", False]], events)
                self.assertIn(("started", {"mode": "play"}), events[ends[0][0]:])
                self.assertEqual(len([line for line in lines if "the game did not start" in line]), 1, lines)
            else:
                self.assertEqual(playing, {"ended": False, "kept": True}, events)
            self.assertEqual(observed, {"busy": True, "update": "Stop the game before installing an update.",
                                        "stopping": {"stopping": True}, "held after": False,
                                        "ends": [[130, "play", True]]})
            if scene.inside_wait:
                self.assertEqual(scene.inside_wait["refusal"], worker_module.PlayerFiles.STARTING)
                self.assertLess(scene.inside_wait["waited"], worker_module.PlayerFiles.CHANGE_WAIT)
                self.assertEqual(scene.inside_wait["saves"], tree_of(OLD))
        elif outcome == "code-kept":
            self.assertIsNone(error)
            self.assertIn(("done", [scene.code, "play", False]), events)
            self.assertFalse(state["busy"])
        elif outcome == "found":
            # Play is refused as for any game that holds the saves; the rest sees the game.
            self.assertEqual(error, IN_USE["play"])
            self.assertEqual(observed, {"busy": True, "update": "Stop the game before installing an update.",
                                        "stopping": {"stopping": True}, "held after": False, "ends": []})
        elif outcome == "let-go":
            pass  # looked at while the scene stood (let_go)
        elif outcome == "kept-as-backup":
            # Put right by the worker's start, or by the entry.
            self.assertIsNone(error)
            made = [n for n in new_worker_backups(scene.state) if n not in backups_before]
            kept = [n for n in made if tree(scene.backups / n) == tree_of(OLD)]
            self.assertEqual(len(kept), 1, lines)
            self.assertEqual([line for line in at_start + lines if str(scene.place) in line], [f"vardenne-worker: The saves that a change cut short had set aside in "
                                     f"{scene.place} are kept as the save backup {kept[0]}: nothing shows that the "
                                     "saves in their place replaced them.\n"])
            self.assertFalse(os.path.lexists(scene.place))
            self.assertEqual({k: v for k, v in tree(scene.saves).items() if not k.startswith(".")},
                             tree_of(MADE_BY_THE_GAME))
        elif outcome == "done":
            self.assertIsNone(error)
            self.assertEqual(lines, [])
            self.assertFalse((scene.state / "cache").exists())
        elif outcome == "restored-not-started":
            self.assertEqual(error, f"The saves were restored from the backup {RESTORE['name']}, but the game was "
                                    f"not started: {IN_USE['play']}")
            self.assertEqual(tree(scene.saves), tree_of(BACKED_UP))
            self.assertIn(tree_of(OLD), [tree(scene.backups / n) for n in new_worker_backups(scene.state)])
            self.assertTrue(state["busy"])  # the run from the shell holds the state folder
        elif outcome == "unlocked":
            self.assertIsNone(error)
            if new:
                self.assertEqual(tree(scene.saves), tree_of(new))
            # Each lock the entry takes is named once: the player-state lock, the folder the saves
            # are in and the saves folder; a change of the settings takes only their own lock.
            places = ((scene.state / "settings.json.lock",) if entry == "settings" else
                      (scene.state / "session.lock", scene.state, scene.saves))
            why = ("(Invalid argument), and" if scene.how == "failing" else
                   "(No locks available): its drive keeps no such locks, and")
            self.assertEqual(sorted(lines), sorted(
                f"vardenne-worker: {place} cannot be locked {why} nothing keeps another launcher or run off it; this "
                "goes on\n" for place in places))
        else:
            self.fail(f"no outcome {outcome}")
        if scene.drive_entry:
            # The drive's own entry stays where it is, as it was, and no backup holds it.
            entry_path, identity = scene.drive_entry
            info = os.lstat(entry_path)
            self.assertEqual((info.st_ino, info.st_mode, info.st_uid), (identity.st_ino, identity.st_mode,
                                                                          identity.st_uid))
            self.assertFalse(holds(scene.backups, entry_path.name))
        if outcome not in ("refused", "gone", "in-use"):
            # What a change works with is never left behind.
            waiting = {p.name for p in scene.waiting}
            self.assertEqual([n for n in hidden(scene.state) + hidden(scene.saves)
                              if not n.endswith(".moved-aside") and n not in waiting], [])


def fill(folder, room):
    """Fills the drive of `folder` (a tmpfs) but for `room` bytes (whole pages)."""
    filler = Path(folder, "filler")
    with open(filler, "wb", buffering=0) as f:
        with contextlib.suppress(OSError):
            while True:
                f.write(b"\0" * 4096)
        f.truncate(max(0, f.tell() - room))


def until_done(worker, first=None, then=None):
    """The events of the worker's session until its "done": when `first` shows among its lines,
    `then` is called (once)."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if then and any(name == "line" and data == first for name, data in worker.events):
            then()
            then = None
        if any(name == "done" for name, _ in worker.events):
            events, worker.events = worker.events, []
            return events
        time.sleep(0.01)
    raise AssertionError(f"the session did not end: {worker.events}")


# The run a session starts: says its first line, waits until the file argv[1] is there (the test
# takes the drive out meanwhile), then becomes the program of the rest of its arguments.
FIRST_LINE = "the run's first line\n"
WAIT_THEN = """import os, sys, time
print("the run's first line", flush=True)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.01)
os.execv(sys.argv[2], sys.argv[2:])
"""
# A run as runs were before they were handed their user folder: it makes it, where it is named.
MAKES_ITS_FOLDER = """import os, sys
user = sys.argv[sys.argv.index("--user") + 1]
os.makedirs(user, exist_ok=True)
open(os.path.join(user, "runtime.lock"), "w").close()
open(os.path.join(user, "runtime.run"), "w").write(f"pid {os.getpid()} run 1 exit 0\\n")
"""


class DrivesTest(PlayerFolders):
    """Sessions and changes whose drive fills or is taken out: on real drives (a tmpfs, or a
    folder bound in its place) in a mount namespace of the test's own, as root; skipped elsewhere."""

    def in_namespace(self, action):
        try:
            failed = in_a_mount_namespace(action)
            self.assertIsNone(failed, failed)
        finally:
            self.clear()

    def worker(self, named):
        return worker_module.Worker(str(named), str(self.install), worker_module.Misbehaviour(""))

    def test_a_full_session_log_never_stops_the_games_output(self):
        # The session log on a small drive, full from the start or filling while the game plays:
        # every line of the game and its exit code reach the launcher, the game is not ended by
        # it, and one line says where the log stopped, which the log says too where it still can.
        text = "line {:03d} of the game, which goes on writing while its log cannot\n"
        lines = [text.format(i) for i in range(150)]
        game = ["/bin/sh", "-c", f'i=0; while [ $i -lt 150 ]; do printf "{text.replace("{:03d}", "%03d")}" $i; '
                                 'i=$((i+1)); sleep 0.005; done; exit 7']

        def row(room):
            state = self.base / "state"
            logs = state / "logs"
            logs.mkdir(parents=True)
            mount("tmpfs", logs, "tmpfs", 0, "size=64k")
            fill(logs, room)
            (state / "worker-fixture.json").write_text(json.dumps({"session": {"command": game}}))
            worker = self.worker(state)
            logfile = worker.method_session_start({"mode": "play"})["logfile"]
            events = until_done(worker)
            self.assertEqual(events[-1], ("done", [7, "play", False]))
            out = [data for name, data in events if name == "line"]
            notes = [piece for piece in out if "the session log stopped here" in piece]
            self.assertEqual(notes, [f"vardenne-worker: the session log stopped here: No space left on device: "
                                     f"{logfile}\n"])
            self.assertEqual([piece for piece in out if piece not in notes], lines)
            kept = Path(logfile).read_text()
            if room:
                self.assertGreater(len(kept), room // 2)
            self.assertTrue("".join(lines).startswith(kept.split("vardenne-worker: ")[0]), kept)
            self.assertIn(kept.count("the session log stopped here"), (0, 1))

        for room in (0, 4096):
            with self.subTest(room=room):
                self.in_namespace(lambda: row(room))

    def test_a_drive_taken_out_as_a_run_starts_leaves_nothing_on_the_other_disk(self):
        # The state folder's drive is taken out at the run's first line, before the run made
        # anything: the runtime then finds the folder it was handed gone and ends in one line; a
        # run that makes its user folder anyway (as runs did before they were handed it) makes it
        # where the drive was, and the worker still takes nothing there for its state folder. Every
        # entry says it is gone and makes nothing there, until the drive is back.
        runtime = os.environ.get("VARDENNE_RUNTIME_PATH")
        runs = {"a run that makes its user folder": lambda user: [sys.executable, "-c", MAKES_ITS_FOLDER, "--user",
                                                                  str(user)]}
        if runtime and os.environ.get("SPIN_BOOT"):
            runs["the runtime"] = lambda user: [runtime, os.environ["SPIN_BOOT"], "--cpu-only", "--app0",
                                                os.environ["SPIN_APP0"], "--user", str(user)]

        def row(top, run):
            scene = Scene(self.base, self.install)
            scene.on_a_drive(top)
            drive, named = scene.drive[0], scene.named
            out = self.base / "taken-out"
            (named / "worker-fixture.json").write_text(json.dumps(
                {"session": {"command": [sys.executable, "-c", WAIT_THEN, str(out)] + runs[run](named)}}))
            worker = self.worker(named)
            logfile = worker.method_session_start({"mode": "play"})["logfile"]
            events = until_done(worker, FIRST_LINE, lambda: (unmount(drive, MNT_DETACH), out.touch()))
            out_lines = [data for name, data in events if name == "line"]
            made_there = sorted(os.listdir(named)) if named.is_dir() else []
            if run == "the runtime":
                self.assertEqual(events[-1], ("done", [1, "play", False]), out_lines)
                self.assertEqual(out_lines[-1], f"ERROR: the player data folder {named} is gone since the launcher "
                                                "checked it (the drive it is on may have been taken out); nothing is "
                                                "made in its place: connect that drive, then press Play again\n")
                self.assertEqual(os.listdir(drive), [])
                self.assertEqual(made_there, [])
            else:
                self.assertEqual(events[-1], ("done", [0, "play", False]), out_lines)
                self.assertEqual(made_there, ["runtime.lock", "runtime.run"])
            gone = (f"The player state folder cannot be reached: {named} is gone (the drive it is on may have been "
                    "taken out)")
            if made_there and not top:
                gone += (", and the folder in its place is another one, which is not used: connect that drive, or "
                         "reopen the launcher to use the folder that is there now")
            else:
                gone += f"; nothing is made in its place: {gone_step(worker, named, top)}"
            state = worker.state()
            self.assertTrue(state["settings_error"].startswith(gone), state["settings_error"])
            self.assertEqual(state["saves_error"], gone)
            self.assertEqual((state["trophies"], state["trophy_error"]), ([], gone))
            for method, params in (("settings.set", {"values": {"frame_rate": 90}}), ("saves.backup", {}),
                                   ("session.start", {"mode": "play"}), ("cache.clear", {"confirmed": True})):
                with self.subTest(method):
                    self.assertEqual(reply(worker, method, params), gone)
            self.assertEqual(sorted(os.listdir(named)) if named.is_dir() else [], made_there)
            # The drive back, the worker goes on there, where the session's log is.
            scene.drive_back()
            self.assertIsNone(reply(worker, "settings.set", {"values": {"frame_rate": 90}}))
            self.assertTrue(Path(logfile).read_text().startswith(FIRST_LINE))

        for top in (False, True):
            for run in runs:
                with self.subTest(top=top, run=run):
                    self.in_namespace(lambda: row(top, run))

    def test_a_state_folder_once_a_mount_point_is_taken_once_it_is_plain(self):
        # A sandbox bound the state folder onto itself for one run: the worker found it as the top
        # of a drive. Once it is a plain folder again, with the player's state in it, the worker
        # that had it open goes on, and so does a later one.
        def row():
            state = self.base / "state"
            state.mkdir()
            mount(state, state, None, MS_BIND)
            first = self.worker(state)
            self.assertIsNone(reply(first, "settings.set", {"values": {"frame_rate": 90}}))
            unmount(state)
            self.assertIsNone(reply(first, "settings.set", {"values": {"frame_rate": 100}}))
            later = self.worker(state)
            self.assertEqual(later.state()["saves_error"], "")
            self.assertIsNone(reply(later, "settings.set", {"values": {"frame_rate": 120}}))
            self.assertEqual(json.loads((state / "settings.json").read_text()), {"frame_rate": 120})

        self.in_namespace(row)

    def test_the_state_folders_drive_is_known_wherever_it_comes_back_and_no_other_is(self):
        # The state folder on an ext4 drive (its top, or a folder on it) that is taken out and put
        # back through another loop device (another device number): the open worker goes on there.
        # Another ext4 drive put in at the same place through the same device (the same device
        # number, and the top's number of every ext4): neither the open worker nor a later one
        # takes it, and nothing is written onto it.
        def row(top):
            mount_point = self.base / "drive"
            mount_point.mkdir()
            drive = Ext4Drive(self.base / "stick.img", mount_point)
            try:
                first_device = drive.put_in()
                named = mount_point if top else mount_point / "state"
                named.mkdir(exist_ok=True)
                worker = self.worker(named)
                self.assertIsNone(reply(worker, "settings.set", {"values": {"frame_rate": 90}}))
                before = os.stat(named)
                drive.take_out()
                device = drive.put_in()
                again = os.stat(named)
                self.assertNotEqual(again.st_dev, before.st_dev, (first_device, device))
                self.assertIsNone(reply(worker, "settings.set", {"values": {"frame_rate": 100}}))
                self.assertEqual(json.loads((named / "settings.json").read_text()), {"frame_rate": 100})

                drive.take_out()
                drive.another_in_its_place(device)
                named.mkdir(exist_ok=True)
                self.assertEqual((os.stat(named).st_dev, os.stat(named).st_ino), (again.st_dev, again.st_ino),
                                 "another drive like it, whose folder has the drive and number the state folder had")
                there = sorted(mount_point.rglob("*"))
                gone = (f"The player state folder cannot be reached: {named} is gone (the drive it is on may have "
                        "been taken out)")
                gone += (", and the drive in its place is another one, which is not used: connect that drive, or, "
                         f"to use the drive that is there now, delete {worker.files.record} and reopen the launcher"
                         if top else ", and the folder in its place is another one, which is not used: connect that "
                                     "drive, or reopen the launcher to use the folder that is there now")
                for method, params in (("settings.set", {"values": {"frame_rate": 120}}), ("saves.backup", {}),
                                       ("session.start", {"mode": "play"})):
                    with self.subTest(method):
                        self.assertEqual(reply(worker, method, params), gone)
                if top:
                    later = self.worker(named)
                    self.assertEqual(reply(later, "settings.set", {"values": {"frame_rate": 120}}), gone)
                self.assertEqual(sorted(mount_point.rglob("*")), there)
            finally:
                drive.close()

        for top in (True, False):
            with self.subTest(top=top):
                self.in_namespace(lambda: row(top))

    def test_a_drive_taken_out_during_a_change_is_named_as_the_cause(self):
        # A backup whose drive is taken out while it copies the saves fails for that, not for the
        # file it was copying; once the drive is back, the next backup puts right what was left.
        def row():
            scene = Scene(self.base, self.install)
            scene.on_a_drive(top=False)
            worker = self.worker(scene.named)
            real = worker_module.PlayerFiles.copy_file
            copied = []

            def taken_out(files, source, target):
                if not copied:
                    unmount(scene.drive[0], MNT_DETACH)
                copied.append(source)
                return real(files, source, target)
            with mock.patch.object(worker_module.PlayerFiles, "copy_file", taken_out):
                error = reply(worker, "saves.backup", {})
            self.assertEqual(error, f"The player state folder cannot be reached: {scene.named} is gone (the drive it "
                                    "is on may have been taken out); nothing is made in its place: "
                                    f"{gone_step(worker, scene.named, False)}")
            scene.drive_back()
            self.assertIsNone(reply(worker, "saves.backup", {}))
            self.assertEqual(hidden(scene.backups), [])

        self.in_namespace(row)


class StateFolderTest(PlayerFolders):
    """What players do to the state folder on a drive: its id lost (deleted, left out of a copy,
    written back with a CRLF ending), another drive put in its place, a drive in memory emptied by
    a restart. As root, in a mount namespace of the test's own; skipped elsewhere."""

    in_namespace = DrivesTest.in_namespace
    worker = DrivesTest.worker

    def test_a_drives_top_that_lost_its_id_is_taken_and_no_other_drive_is(self):
        # The state folder at the top of an ext4 stick, with the player's settings and saves; the
        # launcher closed, then opened again on what is there. One that holds the player's state
        # without an id (deleted, or left out of a copy onto another stick), or with the same id
        # in a CRLF line, is taken: every entry goes through on it, and its id is written again
        # (with the record's) in one line. The empty folder the stick was mounted on, and another
        # installation's stick put in at the same place, stay refused, with one step that works.
        settings, save = {"frame_rate": 90}, {"savedata/SAVE0/data.bin": b"the player's save"}

        def row(how):
            mount_point = self.base / "drive"
            mount_point.mkdir()
            drives = [Ext4Drive(self.base / "stick.img", mount_point)]
            try:
                drives[0].put_in()
                first = self.worker(mount_point)
                self.assertIsNone(reply(first, "settings.set", {"values": settings}))
                make_tree(mount_point, save)
                record, known = Path(first.files.record), (mount_point / STATE_ID).read_text().strip()
                if how == "id deleted":
                    (mount_point / STATE_ID).unlink()
                elif how == "crlf":
                    (mount_point / STATE_ID).write_bytes(known.encode() + b"\r\n")
                else:
                    drives[0].take_out()
                if how in ("copied without hidden files", "another installation's"):
                    drives.append(Ext4Drive(self.base / "other.img", mount_point))
                    drives[1].put_in()
                if how == "copied without hidden files":
                    (mount_point / "settings.json").write_text(json.dumps(settings))
                    make_tree(mount_point, save)
                elif how == "another installation's":
                    other = worker_module.Worker(str(mount_point), str(self.base / "other-install"),
                                                 worker_module.Misbehaviour(""))
                    self.assertIsNone(reply(other, "settings.set", {"values": {"frame_rate": 60}}))
                there = snapshot(mount_point)
                later = self.worker(mount_point)
                if how in ("empty mount point", "another installation's"):
                    gone = (f"The player state folder cannot be reached: {mount_point} is gone (the drive it is on may "
                            "have been taken out)")
                    gone += (f"; nothing is made in its place: connect that drive, or, to start afresh without it, "
                             f"delete {record} and reopen the launcher" if how == "empty mount point" else
                             ", and the drive in its place is another one, which is not used: connect that drive, or, "
                             f"to use the drive that is there now, delete {record} and reopen the launcher")
                    for method, params in (("settings.set", {"values": {"frame_rate": 120}}), ("saves.backup", {})):
                        self.assertEqual(reply(later, method, params), gone)
                    self.assertEqual(said(later), [])
                    self.assertEqual(snapshot(mount_point), there)
                    # The step it names brings the launcher back, on what is there now.
                    record.unlink()
                    afresh = self.worker(mount_point)
                    self.assertEqual(afresh.state()["settings"]["frame_rate"],
                                     60 if how == "another installation's" else afresh.unsaved_settings()["frame_rate"])
                    self.assertIsNone(reply(afresh, "settings.set", {"values": {"frame_rate": 120}}))
                    self.assertEqual(json.loads((mount_point / "settings.json").read_text()), {"frame_rate": 120})
                    return
                self.assertEqual(later.state()["saves_error"], "")
                self.assertEqual(later.state()["settings"]["frame_rate"], 90)
                self.assertIsNone(reply(later, "saves.backup", {}))
                self.assertIsNone(reply(later, "settings.set", {"values": {"frame_rate": 120}}))
                self.assertEqual(json.loads((mount_point / "settings.json").read_text()), {"frame_rate": 120})
                self.assertEqual((mount_point / STATE_ID).read_text().strip(), known)
                self.assertEqual(json.loads(record.read_text())["id"], known)
                self.assertEqual(said(later), [] if how == "crlf" else [
                    f"vardenne-worker: The player state folder {mount_point} lost its id ({STATE_ID}); it is the "
                    "player's (it holds the player's settings or saves), and its id was written there again\n"])
                # The stick put in again later is the player's too.
                drives[-1].take_out()
                drives[-1].put_in()
                self.assertIsNone(reply(self.worker(mount_point), "settings.set", {"values": {"frame_rate": 60}}))
            finally:
                for drive in reversed(drives):
                    drive.close()

        for how in ("id deleted", "copied without hidden files", "crlf", "empty mount point", "another installation's"):
            with self.subTest(how):
                self.in_namespace(lambda: row(how))

    def test_a_state_folder_on_a_drive_in_memory_that_a_restart_emptied_starts_afresh(self):
        # A tmpfs holds the state folder; a restart brings an empty one back at the same place.
        # Nobody takes a drive in memory out: the next change starts afresh, after a line.
        def row():
            memory = self.base / "memory"
            memory.mkdir()
            mount("tmpfs", memory, "tmpfs", 0, "size=1m")
            state = memory / "vardenne"
            self.assertIsNone(reply(self.worker(state), "settings.set", {"values": {"frame_rate": 90}}))
            unmount(memory)
            mount("tmpfs", memory, "tmpfs", 0, "size=1m")
            later = self.worker(state)
            self.assertEqual(later.state()["saves_error"], "")
            self.assertIsNone(reply(later, "settings.set", {"values": {"frame_rate": 100}}))
            self.assertEqual(json.loads((state / "settings.json").read_text()), {"frame_rate": 100})
            self.assertEqual(said(later), [f"vardenne-worker: The player state folder {state} was gone, and no drive "
                                           f"can have been taken out there ({memory} is on the drive it was on): "
                                           "started afresh with an empty one\n"])

        self.in_namespace(row)


class Ext4Drive:
    """A drive of ext4 (an image file made with mkfs.ext4), put in at a folder through a loop
    device, which a drive put in again may get another one of; the loop devices it took are given
    back by close. Skipped where no loop device or mkfs.ext4 can be had."""

    def __init__(self, image, at):
        self.image, self.at = str(image), at
        self.devices = []
        self.mounted = False
        try:
            with open(self.image, "wb") as f:
                f.truncate(16 << 20)
            subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as e:
            raise unittest.SkipTest(f"no ext4 drive can be made here: {e}")

    def put_in(self, device=None):
        """Mounts the drive at its folder, through `device`, or through a loop device that no
        other drive holds (the last one is still held: another one then); the device."""
        if device is None:
            try:
                device = subprocess.run(["losetup", "--find", "--show", self.image], check=True, capture_output=True,
                                        text=True).stdout.strip()
            except (OSError, subprocess.CalledProcessError) as e:
                raise unittest.SkipTest(f"no loop device can be had here: {e}")
            self.devices.append(device)
        mount(device, self.at, "ext4")
        self.mounted = True
        return device

    def take_out(self):
        unmount(self.at)
        self.mounted = False

    def another_in_its_place(self, device):
        """Puts another drive of the same kind in, through the same device: a file system made
        afresh there (its top has the number of every ext4's)."""
        subprocess.run(["mkfs.ext4", "-q", "-F", device], check=True, capture_output=True)
        self.put_in(device)

    def close(self):
        if self.mounted:
            with contextlib.suppress(OSError):
                self.take_out()
        for device in self.devices:
            subprocess.run(["losetup", "--detach", device], capture_output=True)


def gone_step(worker, named, top):
    """What a refusal of a state folder that is gone tells the player to do: at a drive's top, only
    the drive brings it back, or the record of it deleted to start afresh; elsewhere the folder
    put back, or an empty one made in its place."""
    if top:
        return (f"connect that drive, or, to start afresh without it, delete {worker.files.record} and reopen the "
                "launcher")
    return (f"connect that drive, or put the folder back, or, to start afresh without it, make an empty folder {named} "
            "and reopen the launcher")


def reply(worker, method, params):
    """The error of a request handled by the worker as the launcher's would be; None when done."""
    replies = []
    worker.reply = lambda request_id, result=None, error=None: replies.append(error)
    worker.handle(json.dumps({"id": 1, "method": method, "params": params, "version": 1}).encode())
    if method == "session.start" and replies == [None]:
        until_done(worker)
    return replies[0]


if __name__ == "__main__":
    unittest.main()
