"""The stand-in worker's changes of the player's files, driven in-process: a worker ended at every
step of a saves copy, two workers changing the saves at once, settings files damaged in every way
the reader refuses, and writes that fail."""

import builtins
import contextlib
import errno
import fcntl
import importlib.util
import itertools
import json
import os
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

SCRIPT = Path(__file__).resolve().parents[1] / "vardenne_worker.py"
_spec = importlib.util.spec_from_file_location("vardenne_worker_in_process", SCRIPT)
worker_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(worker_module)

KILLED = 86  # the exit code of a child ended at its kill point
# The state folder's id, which a worker keeps in it.
STATE_ID = ".vardenne-state-id"


def _keep_event(worker, name, data=None):
    worker.__dict__.setdefault("events", []).append((name, data))


# What a worker sends on its own (the lines it says, a session's events) is kept on it for the
# tests, not written among their output.
worker_module.Worker.event = _keep_event


def said(worker):
    """The lines the worker said of what it did with the player's files."""
    return [data for name, data in getattr(worker, "events", []) if name == "line" and "vardenne-worker: " in data]


def new_worker(state):
    """A worker on the state folder, as the launcher starts one."""
    return worker_module.Worker(state, state, worker_module.Misbehaviour(""))


def tree(folder):
    """What a folder holds: relative path to the bytes of a file, "folder" or "-> link"; None
    when there is no folder."""
    folder = Path(folder)
    if not folder.is_dir():
        return None
    out = {}
    for path in sorted(folder.rglob("*")):
        rel = str(path.relative_to(folder))
        out[rel] = f"-> {os.readlink(path)}" if path.is_symlink() else "folder" if path.is_dir() else \
            path.read_bytes() if path.is_file() else "special"
    return out


def make_tree(folder, files):
    for rel, data in files.items():
        path = Path(folder, rel)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def hidden(folder):
    """The hidden entries of a folder, which a change of the saves leaves only while it runs (the
    state folder's id, which the worker keeps there, is none of them)."""
    return sorted(n for n in os.listdir(folder) if n.startswith(".") and n != STATE_ID) \
        if os.path.isdir(folder) else []


# The calls through which a worker changes files, as (module, name, whether a call counts).
def _creates(path, flags, *args, **kwargs):
    return bool(flags & os.O_CREAT)


def _writes(file, mode="r", *args, **kwargs):
    return isinstance(file, (str, bytes, os.PathLike)) and any(c in mode for c in "wax+")


CHANGES = [(os, name, None) for name in ("mkdir", "rename", "replace", "unlink", "rmdir", "fsync", "symlink")] + [
    (os, "open", _creates), (builtins, "open", _writes)]


def run_until(n, action):
    """Runs `action` in a child process that is ended (as by a kill: nothing of it runs after) on
    entering its n-th call that changes a file; the child's exit code: KILLED when it got there,
    0 when the action ended before."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            calls = iter(range(1, n + 1))

            def counted(real, counts):
                def call(*args, **kwargs):
                    if (counts is None or counts(*args, **kwargs)) and next(calls, None) == n:
                        os._exit(KILLED)
                    return real(*args, **kwargs)
                return call

            for module, name, counts in CHANGES:
                setattr(module, name, counted(getattr(module, name), counts))
            action()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


RESTORE = {"name": "20260101-120000", "confirmed": True}


def busy(rename, folder):
    """os.rename for which `folder` is a mount point: renaming it fails with EBUSY."""
    def call(source, target, *args, **kwargs):
        if os.fspath(source) == os.fspath(folder):
            raise OSError(errno.EBUSY, os.strerror(errno.EBUSY), source)
        return rename(source, target, *args, **kwargs)
    return call
# What to do about a link where a folder belongs, by what it is: one that leads nowhere waits for
# its drive; one round in a loop or to no folder is to be pointed at a folder.
REMEDY = {"a link that leads nowhere": "connect what it leads to, or put the folder back in the link's place",
          "a link that leads round in a loop": "point the link at a folder, or put the folder back in the link's place",
          "a link to something that is not a folder":
              "point the link at a folder, or put the folder back in the link's place"}


def hold(path, *bytes_):
    """Holds the locks of bytes of the lock file, as another launcher's worker does; the open file."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    for byte in bytes_:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, byte, 1, 0))
    return fd


def play(worker, **params):
    """A Play through the worker, seen to its end; the lines of its output."""
    worker.method_session_start({"mode": "play", **params})
    deadline = time.monotonic() + 30
    while not any(name == "done" for name, _ in getattr(worker, "events", [])) and time.monotonic() < deadline:
        time.sleep(0.01)
    events, worker.events = worker.events, []
    assert ("done", [0, "play", False]) in events, events
    return [data for name, data in events if name == "line"]


OLD = {"SAVE0/data.bin": b"old 0", "SAVE0/param.sfo": b"param 0", "SAVE1/data.bin": b"old 1"}
BACKED_UP = {"SAVE0/data.bin": b"backed up 0"}
IMPORTED = {"SAVE0/data.bin": b"imported 0", "SAVE2/data.bin": b"imported 2", "SAVE2/icon.png": b"icon"}


class PlayerFilesTest(unittest.TestCase):
    def setUp(self):
        # In memory where the machine offers it: the tables flush every file they copy.
        self.tmp = tempfile.TemporaryDirectory(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        self.base = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def state_folder(self, name="state"):
        """A player state with saves, one backup and a folder to import from."""
        state = self.base / name
        make_tree(state / "savedata", OLD)
        make_tree(state / "backups" / "20260101-120000", BACKED_UP)
        make_tree(self.base / f"{name}-import", IMPORTED)
        return state

    def test_a_saves_copy_ended_at_any_step_loses_nothing(self):
        # Each change of the saves, ended on entering each of its calls that change a file (a
        # fresh state each time): the saves are the old ones or the new ones (the old ones may
        # wait in .savedata.old), every listed backup is whole, and the next start puts right
        # what was left, after which the same change runs through. No game ran meanwhile: the
        # next worker has nothing to tell, and keeps no backup of its own.
        cases = [
            # (change, its parameters, the saves after it)
            ("saves_backup", lambda state: {}, OLD),
            ("saves_restore", lambda state: {"name": "20260101-120000", "confirmed": True}, BACKED_UP),
            ("saves_import", lambda state: {"path": str(self.base / "state-import"), "confirmed": True}, IMPORTED),
        ]
        # The saves folder at the top of a drive (a mount point: renaming it fails) is swapped
        # inside itself; a game sees it only after what was cut short is put right.
        cases += [("saves_restore", cases[1][1], BACKED_UP, "mounted"), ("saves_import", cases[2][1], IMPORTED, "mounted")]
        known = [tree_of(f) for f in (OLD, BACKED_UP)]
        for method, params, new, *mounted in cases:
            points = 0
            for n in itertools.count(1):
                with self.subTest(method=method, killed_at=n, mounted=bool(mounted)), contextlib.ExitStack() as patches:
                    state = self.state_folder()
                    if mounted:
                        patches.enter_context(mock.patch.object(os, "rename", busy(os.rename, state / "savedata")))
                    try:
                        change = lambda: getattr(new_worker(str(state)), "method_" + method)(params(state))
                        code = run_until(n, change)
                        self.assertIn(code, (KILLED, 0))
                        saves, old = tree(state / "savedata"), tree(state / ".savedata.old")
                        if saves is None:
                            self.assertEqual(old, tree_of(OLD), "the saves are gone")
                        elif not mounted:
                            self.assertIn(saves, (tree_of(OLD), tree_of(new)))
                        self.assert_backups_whole(state, known)

                        worker = new_worker(str(state))  # the next start
                        self.assertIn(tree(state / "savedata"), (tree_of(OLD), tree_of(new)), "after the next start")
                        self.assertEqual(worker.state()["saves_error"], "")
                        self.assert_backups_whole(state, known)
                        left = hidden(state) + hidden(state / "backups") + hidden(state / "savedata")
                        getattr(worker, "method_" + method)(params(state))
                        self.assertEqual(tree(state / "savedata"), tree_of(new))
                        self.assert_backups_whole(state, known + [tree_of(new)])
                        # The old saves are in a backup, or still the saves.
                        self.assertIn(tree_of(OLD), [tree(state / "backups" / n) for n in new_worker_backups(state)])
                        self.assertEqual(left, [], "left over after the next start")
                        self.assertEqual(hidden(state) + hidden(state / "backups") + hidden(state / "savedata"), [])
                        self.assertEqual(said(worker), [])
                    finally:
                        clear(self.base)
                if code == 0:
                    break
                points += 1
            self.assertGreater(points, 5, method)

    def assert_backups_whole(self, state, known):
        for name in new_worker_backups(state):
            self.assertIn(tree(state / "backups" / name), known, f"backup {name} is not whole")

    def test_a_swap_at_a_drives_top_whose_flush_fails_once_is_judged_by_where_it_failed(self):
        # A restore at the top of a drive (a mount point: renaming it fails) whose folder flush
        # fails once (a one-off write error on a stick). Before the old saves are all out, the
        # swap is taken back and refused, and leaves no new backup; once they are, it took effect
        # there: it is finished and answered as done, and the backup of the old saves stays.
        for after, refused, saves in (("out", True, OLD), ("old", False, BACKED_UP)):
            with self.subTest(fails_once=f".savedata.{after} is there"), contextlib.ExitStack() as patches:
                state = self.state_folder()
                try:
                    real_sync = worker_module.PlayerFiles.sync
                    failed = []

                    def sync(files, folder):
                        if not failed and os.path.lexists(state / "savedata" / f".savedata.{after}"):
                            failed.append(folder)
                            raise OSError(errno.EIO, os.strerror(errno.EIO), folder)
                        return real_sync(files, folder)

                    patches.enter_context(mock.patch.object(os, "rename", busy(os.rename, state / "savedata")))
                    patches.enter_context(mock.patch.object(worker_module.PlayerFiles, "sync", sync))
                    worker = new_worker(str(state))
                    try:
                        worker.method_saves_restore(RESTORE)
                        answer = None
                    except worker_module.RequestError as e:
                        answer = str(e)
                    self.assertEqual(len(failed), 1)
                    self.assertEqual(answer, f"The saves cannot be replaced: Input/output error: {failed[0]}"
                                     if refused else None)
                    self.assertEqual(tree(state / "savedata"), tree_of(saves))
                    backups = [tree(state / "backups" / n) for n in new_worker_backups(state)]
                    self.assertCountEqual(backups, [tree_of(BACKED_UP)] + ([] if refused else [tree_of(OLD)]))
                    self.assertEqual(hidden(state / "savedata"), [])
                finally:
                    clear(self.base)

    def test_two_workers_changing_the_saves_at_once_lose_nothing(self):
        # Two launchers on one state folder, each change of the saves against each other one,
        # started together on saves of many files: both go through, one after the other, every
        # backup is whole and has a name of its own, and the saves are what the later change made.
        many = {f"SAVE{i:03d}/data.bin": f"old {i}".encode() * 64 for i in range(150)}
        changes = {
            "backup": ("saves_backup", lambda state: {}),
            "restore": ("saves_restore", lambda state: {"name": "20260101-120000", "confirmed": True}),
            "import": ("saves_import", lambda state: {"path": str(self.base / "state-import"), "confirmed": True}),
        }
        pairs = [(a, b) for i, a in enumerate(changes) for b in list(changes)[i:]]
        for first, second in pairs:
            with self.subTest(first=first, second=second):
                state = self.state_folder()
                try:
                    remove_all(state / "savedata")
                    make_tree(state / "savedata", many)
                    workers = [new_worker(str(state)), new_worker(str(state))]
                    start = threading.Barrier(2)
                    errors = [None, None]

                    def run(i, name):
                        method, params = changes[name]
                        start.wait()
                        try:
                            getattr(workers[i], "method_" + method)(params(state))
                        except Exception as e:  # noqa: BLE001 - what a launcher would be answered
                            errors[i] = f"{type(e).__name__}: {e}"

                    threads = [threading.Thread(target=run, args=(i, name)) for i, name in enumerate((first, second))]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    self.assertEqual(errors, [None, None])
                    saves = tree(state / "savedata")
                    replaced = [tree_of(BACKED_UP if n == "restore" else IMPORTED) for n in (first, second) if n != "backup"]
                    self.assertIn(saves, replaced or [tree_of(many)])
                    backups = new_worker_backups(state)
                    self.assertEqual(len(backups), 3, backups)
                    known = [tree_of(many), tree_of(BACKED_UP), tree_of(IMPORTED)]
                    self.assert_backups_whole(state, known)
                    self.assertIn(tree_of(many), [tree(state / "backups" / n) for n in backups], "the saves before both")
                    self.assertEqual(hidden(state) + hidden(state / "backups"), [])
                finally:
                    clear(self.base)

    def test_two_state_folders_sharing_their_saves_change_them_in_turn(self):
        # A portable and an installed copy whose savedata links lead to one folder: a launcher on
        # each changes the saves at the same moment, round after round. Each change waits for the
        # other (the lock belongs to the real saves folder), both are answered as done, and every
        # backup of either is a whole set that existed.
        many = {f"SAVE{i:03d}/data.bin": f"old {i}".encode() * 64 for i in range(100)}
        changes = {
            "backup": lambda state: ("saves_backup", {}),
            "restore": lambda state: ("saves_restore", RESTORE),
            "import": lambda state: ("saves_import", {"path": str(self.base / f"{state.name}-import"),
                                                      "confirmed": True}),
        }
        rounds = [(a, b) for a in changes for b in changes] * 2
        for n, (first, second) in enumerate(rounds):
            with self.subTest(round=n, first=first, second=second):
                try:
                    shared = self.base / "shared"
                    make_tree(shared, many)
                    states = [self.state_folder("portable"), self.state_folder("installed")]
                    for state in states:
                        remove_all(state / "savedata")
                        (state / "savedata").symlink_to(shared)
                    workers = [new_worker(str(state)) for state in states]
                    start = threading.Barrier(2)
                    errors = [None, None]

                    def run(i, name):
                        method, params = changes[name](states[i])
                        start.wait()
                        try:
                            getattr(workers[i], "method_" + method)(params)
                        except Exception as e:  # noqa: BLE001 - what a launcher would be answered
                            errors[i] = f"{type(e).__name__}: {e}"

                    threads = [threading.Thread(target=run, args=(i, name)) for i, name in enumerate((first, second))]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    self.assertEqual(errors, [None, None])
                    sets = [tree_of(many), tree_of(BACKED_UP), tree_of(IMPORTED)]
                    self.assertIn(tree(shared), sets)
                    for state in states:
                        self.assert_backups_whole(state, sets)
                        self.assertEqual(os.readlink(state / "savedata"), str(shared))
                    made = sum(len(new_worker_backups(state)) for state in states) - 2
                    self.assertEqual(made, 2, "one backup for each change")
                    self.assertEqual(hidden(self.base) + hidden(shared), [])
                finally:
                    clear(self.base)

    def test_a_damaged_settings_file_is_reported_and_never_overwritten(self):
        # Whatever is wrong with the settings file, every request is answered: the state comes
        # with the defaults and says why in settings_error, and a change is refused rather than
        # overwrite what could not be read.
        state = self.base / "state"
        state.mkdir()
        settings = state / "settings.json"
        elsewhere = self.base / "elsewhere.json"
        elsewhere.write_text('{"frame_rate": 120}')
        deep = 1000
        settings_file = lambda: {k: v for k, v in tree(state).items() if k.startswith("settings.json") and k != "settings.json.lock"}  # noqa: E731
        cases = [
            # (what, how the file is made, the end of settings_error's first sentence)
            ("not JSON", lambda: settings.write_text('{"frame_rate": '), "is damaged: Expecting value: line 1 column 16 (char 15)"),
            ("not UTF-8", lambda: settings.write_bytes(b'{"player": "\xff"}'), "is damaged: 'utf-8' codec can't decode byte 0xff in position 12: invalid start byte"),
            ("an array", lambda: settings.write_text("[]"), "does not hold an object"),
            (f"nested {deep} levels", lambda: settings.write_text('{"a": ' + "[" * deep + "]" * deep + "}"),
             "is damaged: it is nested more than 32 levels deep"),
            ("nested 40 levels", lambda: settings.write_text('{"a": ' + "[" * 40 + "]" * 40 + "}"),
             "is damaged: it is nested more than 32 levels deep"),
            ("larger than settings are", lambda: settings.write_text('{"pad": "' + "x" * (1 << 20) + '"}'),
             "is damaged: it is larger than 1024 KiB"),
            # The player's data is never read or written through a link in its place.
            ("a link", lambda: settings.symlink_to(elsewhere), f"is a link to {elsewhere}, which is not followed where "
             "the settings belong; put the file itself in its place"),
        ]
        for what, make, error in cases:
            with self.subTest(what):
                make()
                try:
                    before = settings_file()
                    worker = new_worker(str(state))
                    got = worker.state()
                    self.assertEqual(got["settings_error"],
                                     f"The settings file {settings} {error}. The defaults are shown, and changes "
                                     "cannot be saved until it can be read.")
                    self.assertEqual(got["settings"]["frame_rate"], 60)
                    with self.assertRaises(worker_module.RequestError) as refused:
                        worker.method_settings_set({"values": {"frame_rate": 90}})
                    self.assertTrue(str(refused.exception).startswith(f"The settings file {settings} "), refused.exception)
                    self.assertEqual(settings_file(), before, "the file was changed")
                finally:
                    remove_all(settings)

        # A request nested deeper than the decoder goes is a malformed line, not the worker's end.
        worker = new_worker(str(state))
        replies = []
        worker.reply = lambda request_id, result=None, error=None: replies.append((request_id, result, error))
        with contextlib.redirect_stderr(open(os.devnull, "w")) as quiet:
            worker.handle(('{"id": 1, "method": "settings.set", "params": ' + "[" * 100000 + "]" * 100000 + ', "version": 1}').encode())
            quiet.close()
        worker.handle(b'{"id": 2, "method": "state.get", "params": {}, "version": 1}')
        self.assertEqual([(i, e) for i, _, e in replies], [(2, None)])
        # Nor is a value stored that the reader would refuse.
        Path(state, "worker-fixture.json").write_text(json.dumps({"fields": [
            {"key": "input_order", "kind": "order", "label": "Order", "page": "controls", "default": []}]}))
        worker = new_worker(str(state))
        nested = lambda depth: [nested(depth - 1)] if depth else "sdl"  # noqa: E731
        with self.assertRaises(worker_module.RequestError) as refused:
            worker.method_settings_set({"values": {"input_order": nested(40)}})
        self.assertEqual(str(refused.exception), "input_order is nested too deeply")
        self.assertFalse(settings.exists())
        worker.method_settings_set({"values": {"input_order": nested(5)}})
        self.assertEqual(worker.state()["settings"]["input_order"], nested(5))

    def test_a_state_folder_deleted_where_no_drive_was_taken_out_starts_afresh(self):
        # The portable state folder (user/vardenne in the installation), or all of user/, deleted
        # with the launcher closed or open: the folder above it is on the drive it was on and is no
        # mount point, so no drive can have been taken out, and the next change starts afresh in
        # an empty one, after a line. A record of an earlier version does not name the drive: its
        # folder is refused as gone, with a step that works. An installation inside the state
        # folder loses its record with it, and makes the folder again, as before.
        install = self.base / "install"
        portable = install / "user" / "vardenne"
        cases = [(portable, portable, "closed"), (portable, install / "user", "closed"),
                 (portable, portable, "open"), (self.base / "state", self.base / "state", "earlier record"),
                 (self.base / "state", self.base / "state", "installation inside")]
        for state, deleted, how in cases:
            with self.subTest(deleted=str(deleted.relative_to(self.base)), how=how):
                try:
                    root = state / "install" if how == "installation inside" else install
                    first = worker_module.Worker(str(state), str(root), worker_module.Misbehaviour(""))
                    first.method_settings_set({"values": {"frame_rate": 90}})
                    record = first.files.record
                    if how == "earlier record":
                        Path(record).write_text(json.dumps({"path": str(state), "top": False,
                                                            "id": (state / STATE_ID).read_text().strip()}))
                    remove_all(deleted)
                    worker = first if how == "open" else \
                        worker_module.Worker(str(state), str(root), worker_module.Misbehaviour(""))
                    if how == "earlier record":
                        gone = (f"The player state folder cannot be reached: {state} is gone (the drive it is on may "
                                "have been taken out); nothing is made in its place: connect that drive, or put the "
                                "folder back, or, to start afresh without it, make an empty folder "
                                f"{state} and reopen the launcher")
                        with self.assertRaises(worker_module.RequestError) as refused:
                            worker.method_settings_set({"values": {"frame_rate": 100}})
                        self.assertEqual(str(refused.exception), gone)
                        self.assertEqual(worker.state()["saves_error"], gone)
                        self.assertFalse(state.exists())
                        state.mkdir()
                        worker = worker_module.Worker(str(state), str(root), worker_module.Misbehaviour(""))
                    self.assertEqual(worker.state()["saves_error"], "")
                    self.assertEqual(worker.state()["settings"], worker.unsaved_settings())
                    worker.method_settings_set({"values": {"frame_rate": 100}})
                    self.assertEqual(json.loads((state / "settings.json").read_text()), {"frame_rate": 100})
                    afresh = ([] if how in ("earlier record", "installation inside") else
                              [f"vardenne-worker: The player state folder {state} was gone, and no drive can have been "
                               f"taken out there ({deleted.parent} is on the drive it was on): started afresh with an "
                               "empty one\n"])
                    self.assertEqual(said(worker)[-len(afresh):] if afresh else said(worker), afresh)
                    if record:
                        self.assertEqual(json.loads(Path(record).read_text())["id"],
                                         (state / STATE_ID).read_text().strip())
                finally:
                    clear(self.base)

    def test_a_state_folder_that_lost_its_id_is_the_players_and_gets_it_back(self):
        # The id file deleted, emptied or damaged, with the launcher closed or open: a folder that
        # holds the player's settings is theirs, and so is the folder the launcher has open (the
        # same drive and number) that holds nothing yet. It is taken, and its id is written again,
        # the record's too, in one line. An id written back with a CRLF ending is the same id.
        state, install = self.base / "state", self.base / "install"
        for change in ("deleted", "emptied", "damaged", "crlf"):
            for how, holds in (("closed", "settings"), ("open", "settings"), ("open", "nothing")):
                with self.subTest(change=change, how=how, holds=holds):
                    try:
                        first = worker_module.Worker(str(state), str(install), worker_module.Misbehaviour(""))
                        if holds == "settings":
                            first.method_settings_set({"values": {"frame_rate": 90}})
                        else:
                            first.files.make_state()
                        own = state / STATE_ID
                        known = own.read_text().strip()
                        if change == "deleted":
                            own.unlink()
                        else:
                            own.write_bytes({"emptied": b"", "damaged": b"\0" * 33, "crlf": known.encode() + b"\r\n"}
                                            [change])
                        worker = first if how == "open" else \
                            worker_module.Worker(str(state), str(install), worker_module.Misbehaviour(""))
                        lines = len(said(worker))
                        self.assertEqual(worker.state()["saves_error"], "")
                        self.assertEqual(worker.state()["settings"]["frame_rate"], 90 if holds == "settings" else
                                         worker.unsaved_settings()["frame_rate"])
                        worker.method_settings_set({"values": {"frame_rate": 100}})
                        self.assertEqual(own.read_text().strip(), known)
                        self.assertEqual(json.loads(Path(worker.files.record).read_text())["id"], known)
                        why = "it is the folder the launcher has open" if how == "open" else \
                            "it holds the player's settings or saves"
                        again = [] if change == "crlf" else [
                            f"vardenne-worker: The player state folder {state} lost its id ({STATE_ID}); it is the "
                            f"player's ({why}), and its id was written there again\n"]
                        self.assertEqual(said(worker)[lines if how == "open" else 0:], again)
                    finally:
                        clear(self.base)

    def test_the_installations_record_of_the_state_folder_is_taken_as_it_stands(self):
        # The record that the state folder was made, as an earlier version wrote it (without the
        # folder's id), or a named pipe in its place: a folder that holds the state is taken and
        # given its id, which the record then holds too; at a drive's top only the empty folder
        # the drive was mounted on is gone, and nothing is written there. No request waits on the
        # pipe.
        state, install = self.base / "state", self.base / "install"
        record = Path(worker_module.PlayerFiles.made_record(str(install), str(state)))
        earlier = {"path": str(state), "top": False}
        cases = [
            # (the record, or None for a named pipe; what the state folder holds; whether it is taken)
            (earlier, {"settings.json": b'{"frame_rate": 90}'}, True),
            # The state of a drive's top copied into a folder at its path, or the sandbox that
            # bound it onto itself no longer used.
            (dict(earlier, top=True), {"settings.json": b'{"frame_rate": 90}'}, True),
            (dict(earlier, top=True), {}, False),
            (None, {"settings.json": b'{"frame_rate": 90}'}, True),
        ]

        def waited(signum, frame):
            raise AssertionError("the worker waits on the record")

        previous = signal.signal(signal.SIGALRM, waited)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        for made, files, taken in cases:
            with self.subTest(record=made, files=files):
                try:
                    state.mkdir()
                    make_tree(state, files)
                    record.parent.mkdir(parents=True)
                    if made is None:
                        os.mkfifo(record)
                    else:
                        record.write_text(json.dumps(made))
                    signal.alarm(10)
                    try:
                        worker = worker_module.Worker(str(state), str(install), worker_module.Misbehaviour(""))
                        problem = worker.state()["saves_error"]
                    finally:
                        signal.alarm(0)
                    own = state / STATE_ID
                    if taken:
                        self.assertEqual(problem, "")
                        self.assertEqual(worker.state()["settings"]["frame_rate"], 90)
                        self.assertRegex(own.read_text(), r"^[0-9a-f]{32}\n$")
                        kept = json.loads(record.read_text())
                        self.assertEqual(kept, {"path": str(state), "top": False, "id": own.read_text().strip(),
                                                "drive": kept["drive"]})
                        self.assertEqual(kept["drive"][1], os.stat(state).st_dev)
                    else:
                        self.assertEqual(problem, f"The player state folder cannot be reached: {state} is gone (the "
                                                  "drive it is on may have been taken out); nothing is made in its "
                                                  "place: connect that drive, or, to start afresh without it, delete "
                                                  f"{record} and reopen the launcher")
                        self.assertEqual(os.listdir(state), [])
                finally:
                    clear(self.base)

    def test_a_drive_that_keeps_no_modes_takes_every_change(self):
        # A FAT drive through FUSE refuses every change of a file's mode (ENOSYS; EOPNOTSUPP and
        # EPERM say the same): the settings and a backup are saved all the same. A mode change
        # that fails otherwise fails the change, naming the file.
        for error in (errno.ENOSYS, errno.EOPNOTSUPP, errno.EPERM, errno.EIO):
            with self.subTest(error=errno.errorcode[error]):
                try:
                    state = self.state_folder()
                    worker = new_worker(str(state))
                    refused = OSError(error, os.strerror(error))
                    with mock.patch.object(os, "fchmod", side_effect=refused):
                        if error == errno.EIO:
                            with self.assertRaises(worker_module.RequestError) as failed:
                                worker.method_settings_set({"values": {"frame_rate": 90}})
                            self.assertEqual(str(failed.exception), f"The settings cannot be saved in "
                                                                    f"{state / 'settings.json'}: {os.strerror(error)}")
                            continue
                        worker.method_settings_set({"values": {"frame_rate": 90}})
                        backup = worker.method_saves_backup({})["path"]
                    self.assertEqual(json.loads((state / "settings.json").read_text()), {"frame_rate": 90})
                    self.assertEqual(tree(backup), tree_of(OLD))
                finally:
                    clear(self.base)

    def test_what_is_no_file_or_no_backup_among_the_workers_files_is_told_apart(self):
        # What is no file where the worker writes one (the settings, the Steam shortcut) is named
        # for what it is and moved aside with a line by the change, which then goes through; what
        # is no folder among the backups is no backup, and a hidden folder of the player's there is
        # never taken for a copy that a change cut short.
        state = self.state_folder()
        settings = state / "settings.json"
        kinds = {"folder": "a folder, not a file", "pipe": "a named pipe, socket or device, not a file",
                 "socket": "a named pipe, socket or device, not a file"}
        for kind, described in kinds.items():
            with self.subTest(settings=kind), stray(settings, kind):
                worker = new_worker(str(state))
                self.assertEqual(worker.state()["settings_error"],
                                 f"The settings file {settings} is {described}. The defaults are shown; the next "
                                 "change of the settings moves it aside.")
                worker.method_settings_set({"values": {"frame_rate": 90}})
                aside = state / ".settings.json.moved-aside"
                self.assertEqual(said(worker), [f"vardenne-worker: {settings} was {described}; moved it to {aside}\n"])
                self.assertEqual(json.loads(settings.read_text())["frame_rate"], 90)
                self.assertEqual(worker.state()["settings_error"], "")
                remove_all(aside)
                settings.unlink()

        shortcut = state / "shortcuts" / "steam-shortcut.json"
        make_tree(shortcut, {"the player's.txt": b"kept"})
        worker = new_worker(str(state))
        self.assertEqual(worker.method_steam_add({}), {"path": str(shortcut)})
        aside = shortcut.parent / ".steam-shortcut.json.moved-aside"
        self.assertEqual(said(worker), [f"vardenne-worker: {shortcut} was a folder, not a file; moved it to {aside}\n"])
        self.assertEqual(json.loads(shortcut.read_text())["AppName"], "Vardenne")
        self.assertEqual(tree(aside), {"the player's.txt": b"kept"})

        backups = state / "backups"
        (backups / "notes.txt").write_text("not a backup")
        os.mkfifo(backups / "a pipe")
        make_tree(backups / ".mine.partial", {"data.bin": b"the player's own"})
        worker = new_worker(str(state))
        self.assertEqual(worker.state()["backups"], ["20260101-120000"])
        with self.assertRaises(worker_module.RequestError) as refused:
            worker.method_saves_restore({"name": "notes.txt", "confirmed": True})
        self.assertEqual(str(refused.exception), "unknown save backup")
        made = worker.method_saves_backup({})["path"]
        self.assertEqual(worker.state()["backups"], sorted(["20260101-120000", os.path.basename(made)]))
        self.assertEqual(tree(backups / ".mine.partial"), {"data.bin": b"the player's own"})

    def test_a_failed_write_names_the_file_and_leaves_nothing(self):
        state = self.base / "state"
        state.mkdir()
        settings = state / "settings.json"
        settings.write_text('{"frame_rate": 120}')
        worker = new_worker(str(state))
        real = os.fsync

        def full(fd):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        os.fsync = full
        try:
            with self.assertRaises(worker_module.RequestError) as refused:
                worker.method_settings_set({"values": {"frame_rate": 90}})
        finally:
            os.fsync = real
        self.assertEqual(str(refused.exception), f"The settings cannot be saved in {settings}: No space left on device")
        self.assertEqual(sorted(os.listdir(state)), [".vardenne-state-id", "settings.json", "settings.json.lock"])
        self.assertEqual(settings.read_text(), '{"frame_rate": 120}')
        # What a worker that ended while writing left goes with the next change.
        (state / ".settings.json.abc123.tmp").write_text("{")
        (state / "settings.json.4242.tmp").write_text("{")
        worker.method_settings_set({"values": {"frame_rate": 90}})
        self.assertEqual(sorted(os.listdir(state)), [".vardenne-state-id", "settings.json", "settings.json.lock"])
        self.assertEqual(json.loads(settings.read_text()), {"frame_rate": 90})

        # A shader cache folder that is a link is the player's own (the cache moved to another
        # drive): it stays, and what it leads to is cleared.
        elsewhere = self.base / "elsewhere"
        make_tree(elsewhere, {"pipeline.bin": b"compiled", "blobs/1.bin": b"blob"})
        (state / "cache").symlink_to(elsewhere)
        worker.method_cache_clear({"confirmed": True})
        self.assertEqual(os.readlink(state / "cache"), str(elsewhere))
        self.assertEqual(tree(elsewhere), {})

    def test_a_folder_moved_elsewhere_and_linked_back_is_followed(self):
        # The player moved a folder to another drive and put a link in its place: the state folder
        # itself (named through a link, as a portable installation's user/vardenne may be), the
        # backups or the saves; and the desktop is a link too. Every change goes through, is
        # answered as done, adds the one backup it makes, and every link stays as it was: the
        # saves are replaced where their link leads.
        def moved(name):
            def arrange(state):
                elsewhere = self.base / f"{name}-elsewhere"
                os.rename(state / name, elsewhere)
                (state / name).symlink_to(elsewhere)
                return state, state / name
            return arrange

        def named_through_a_link(state):
            (self.base / "named").symlink_to(state)
            return self.base / "named", self.base / "named"

        cases = [("the state folder", named_through_a_link), ("the backups", moved("backups")),
                 ("the saves", moved("savedata"))]
        for what, arrange in cases:
            with self.subTest(what):
                state = self.state_folder()
                try:
                    home, desktop = self.base / "home", self.base / "desktop-elsewhere"
                    desktop.mkdir()
                    home.mkdir()
                    (home / "Desktop").symlink_to(desktop)
                    named, link = arrange(state)
                    leads_to = os.readlink(link)
                    worker = new_worker(str(named))
                    saves, backups = state / "savedata", state / "backups"
                    with mock.patch.dict(os.environ, {"HOME": str(home), "XDG_CONFIG_HOME": str(home / "config")}):
                        self.assertEqual(tree(worker.method_saves_backup({})["path"]), tree_of(OLD))
                        worker.method_saves_restore(RESTORE)
                        self.assertEqual(tree(saves), tree_of(BACKED_UP))
                        worker.method_saves_import({"path": str(self.base / "state-import"), "confirmed": True})
                        self.assertEqual(tree(saves), tree_of(IMPORTED))
                        got = worker.method_settings_set({"values": {"frame_rate": 90}})
                        self.assertEqual(got["settings"]["frame_rate"], 90)
                        play(worker, backup="20260101-120000", confirmed=True)
                        self.assertEqual(tree(saves), tree_of(BACKED_UP))
                        self.assertEqual(worker.method_shortcut_create({})["path"],
                                         str(home / "Desktop" / "Vardenne.desktop"))
                    self.assertTrue((desktop / "Vardenne.desktop").is_file())
                    self.assertEqual(json.loads((state / "settings.json").read_text()), {"frame_rate": 90})
                    # The backup asked for, and one before each of the three replacements.
                    self.assertEqual(len(new_worker_backups(state)), 5, new_worker_backups(state))
                    self.assertEqual(worker.state()["saves_error"], "")
                    self.assertEqual((os.path.islink(link), os.readlink(link)), (True, leads_to))
                    self.assertEqual(hidden(state) + hidden(backups) + hidden(self.base), [])
                finally:
                    clear(self.base)

    def test_a_link_that_cannot_be_followed_is_refused_and_nothing_changes(self):
        # A link where a folder belongs that leads nowhere (its drive is not connected), round in
        # a loop or to something else: each request that needs the folder is refused with one
        # line that names the link and where it leads, and nothing is made, moved or removed.
        backup = ("saves_backup", {})
        restore = ("saves_restore", RESTORE)
        take = ("saves_import", {"path": str(self.base / "state-import"), "confirmed": True})
        play_restored = ("session_start", {"mode": "play", "backup": "20260101-120000", "confirmed": True})
        play = ("session_start", {"mode": "play"})
        drive = self.base / "drive"  # not connected
        cases = [
            # (the folder, where its link leads, what the link is, what the refusal begins with,
            #  the requests)
            ("savedata", drive / "saves", "a link that leads nowhere", "The save data cannot be reached",
             [backup, restore, take, play_restored, play]),
            ("savedata", "savedata", "a link that leads round in a loop", "The save data cannot be reached",
             [backup, restore, play]),
            ("savedata", self.base / "a-file", "a link to something that is not a folder",
             "The save data cannot be reached", [backup, take]),
            ("backups", drive / "backups", "a link that leads nowhere", "The save backups cannot be reached",
             [backup, take]),
            ("cache", drive / "cache", "a link that leads nowhere", "The shader cache cannot be reached",
             [("cache_clear", {"confirmed": True})]),
            ("logs", drive / "logs", "a link that leads nowhere", "cannot write the session log in LINK",
             [("session_start", {"mode": "play"})]),
        ]
        for folder, target, what, start, requests in cases:
            with self.subTest(folder=folder, leads_to=str(target)):
                state = self.state_folder()
                try:
                    (self.base / "a-file").write_bytes(b"a file")
                    link = state / folder
                    remove_all(link)
                    link.symlink_to(target)
                    (state / "session.lock").touch()
                    worker = new_worker(str(state))
                    line = f"{start.replace('LINK', str(link))}: {link} is {what} ({target}); {REMEDY[what]}"
                    if folder in ("savedata", "backups"):
                        self.assertEqual(worker.state()["saves_error"], line)
                    before = snapshot(self.base)
                    for method, params in requests:
                        with self.assertRaises(worker_module.RequestError, msg=method) as refused:
                            getattr(worker, "method_" + method)(params)
                        self.assertEqual(str(refused.exception), line)
                        self.assertEqual(snapshot(self.base), before, method)
                finally:
                    clear(self.base)

    def test_names_a_drive_keeps_at_its_top_are_saves_anywhere_else(self):
        # Folders named as a drive's own entries, in a saves folder that is no drive's top, are the
        # player's like any other: backed up, taken by an import, replaced by a restore.
        own = {"lost+found/data.bin": b"a save so named", ".Trash-1000/data.bin": b"another"}
        state = self.state_folder()
        make_tree(state / "savedata", own)
        make_tree(self.base / "state-import", own)
        worker = new_worker(str(state))
        self.assertEqual(tree(worker.method_saves_backup({})["path"]), tree_of({**OLD, **own}))
        worker.method_saves_import({"path": str(self.base / "state-import"), "confirmed": True})
        self.assertEqual(tree(state / "savedata"), tree_of({**IMPORTED, **own}))
        worker.method_saves_restore(RESTORE)
        self.assertEqual(tree(state / "savedata"), tree_of(BACKED_UP))

    def test_an_import_takes_the_saves_as_the_game_would_use_them(self):
        # Saves to import whose folders hold links: a folder that a link leads to (a save kept on
        # another drive) is copied as a folder; a link to a file, or one round in a loop, refuses
        # the import in one line, and the saves and their backups stay as they were.
        state = self.state_folder()
        source, outside = self.base / "state-import", self.base / "outside"
        make_tree(outside, {"SAVE9/data.bin": b"kept elsewhere", "progress.txt": b"progress"})
        (source / "SAVE9").symlink_to(outside / "SAVE9")
        (state / "session.lock").touch()
        worker = new_worker(str(state))
        take = {"path": str(source), "confirmed": True}
        cases = [
            (source / "SAVE2" / "progress.txt", outside / "progress.txt",
             "a link to a file ({}), which is not taken in the place of a save's file; put the file itself in its place"),
            (source / "SAVE2" / "again", source,
             "a link that leads round in a loop ({}); put the folder it stands for in its place"),
        ]
        for link, target, what in cases:
            with self.subTest(link.name):
                link.symlink_to(target)
                before = snapshot(state)
                with self.assertRaises(worker_module.RequestError) as refused:
                    worker.method_saves_import(take)
                self.assertEqual(str(refused.exception), f"The saves cannot be replaced: {link} is {what.format(target)}")
                self.assertEqual(snapshot(state), before)
                link.unlink()
        worker.method_saves_import(take)
        self.assertEqual(tree(state / "savedata"), tree_of({**IMPORTED, "SAVE9/data.bin": b"kept elsewhere"}))

    def test_a_swap_cut_short_by_another_launcher_is_put_right_first_and_never_loses_the_saves(self):
        # Launcher A is open; launcher B's worker is ended between the two renames of a restore:
        # the saves are set aside, the copy is not in yet. A's next entry into the saves, Play
        # included, puts that right first, so the game finds the saves as they were. When a game
        # made new saves meanwhile, those set aside may be the only copy of the player's saves:
        # they are kept as a backup of their own, with a line, and the new saves stay.
        command = [sys.executable, "-c", "import os; print('saves:', sorted(os.listdir('savedata')))"]
        for then in ("Play", "new saves made, then a backup"):
            with self.subTest(then):
                try:
                    for n in itertools.count(1):
                        state = self.state_folder()
                        Path(state, "worker-fixture.json").write_text(json.dumps({"session": {"command": command}}))
                        first = new_worker(str(state))  # A, started before the cut
                        cut = lambda: new_worker(str(state)).method_saves_restore(RESTORE)  # noqa: E731
                        self.assertEqual(run_until(n, cut), KILLED)
                        if not (state / "savedata").exists() and (state / ".savedata.old").exists():
                            break
                        clear(self.base)
                    if then == "Play":
                        self.assertEqual(play(first), ["saves: ['SAVE0', 'SAVE1']\n"])
                        self.assertEqual(tree(state / "savedata"), tree_of(OLD))
                    else:
                        made = {"NEW/data.bin": b"made by the game"}
                        make_tree(state / "savedata", made)
                        first.method_saves_backup({})
                        self.assertEqual(tree(state / "savedata"), tree_of(made))
                        holding = [n for n in new_worker_backups(state) if tree(state / "backups" / n) == tree_of(OLD)]
                        # B's backup before its restore, and the saves it had set aside.
                        self.assertEqual(len(holding), 2, holding)
                        kept = [n for n in holding if f"as the save backup {n}:" in "".join(said(first))]
                        self.assertEqual(said(first), [
                            f"vardenne-worker: The saves that a change cut short had set aside in {state / '.savedata.old'} "
                            f"are kept as the save backup {kept[0]}: the saves folder was made again meanwhile.\n"])
                    self.assertEqual(hidden(state) + hidden(state / "backups"), [])
                finally:
                    clear(self.base)

    def test_locks_held_or_planted_answer_what_is_true(self):
        state = self.state_folder()
        outside = self.base / "outside"
        outside.mkdir()
        # Lock files planted as links to places outside: never followed, so nothing is made
        # there; they are moved aside, each with a line, and the changes go through.
        for name in ("session.lock", "settings.json.lock"):
            (state / name).symlink_to(outside / name)
        worker = new_worker(str(state))
        worker.method_saves_backup({})
        worker.method_settings_set({"values": {"frame_rate": 90}})
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(said(worker), [f"vardenne-worker: {state / name} was a link to {outside / name}; moved it to "
                                        f"{state / ('.' + name + '.moved-aside')}\n"
                                        for name in ("session.lock", "settings.json.lock")])
        for name in ("session.lock", "settings.json.lock"):
            self.assertTrue((state / name).is_file() and not (state / name).is_symlink(), name)

        # Another launcher's worker stopped in the middle of a change holds both bytes of the
        # player-state lock: a change and a Play wait for it a while, then say so (no game runs).
        worker.files.CHANGE_WAIT = 0.2
        fd = hold(state / "session.lock", 0, 1)
        changing = ("Another launcher has been changing the saves for 0.2 s and is not done (it may have been "
                    "stopped). Try again once it is done, or close that launcher.")
        try:
            for method, params in (("saves_backup", {}), ("saves_restore", RESTORE), ("session_start", {"mode": "play"})):
                with self.subTest(method), self.assertRaises(worker_module.RequestError) as refused:
                    getattr(worker, "method_" + method)(params)
                self.assertEqual(str(refused.exception), changing)
        finally:
            os.close(fd)
        # Only byte 0 held: a game runs.
        fd = hold(state / "session.lock", 0)
        try:
            with self.assertRaises(worker_module.RequestError) as refused:
                worker.method_session_start({"mode": "play"})
            self.assertEqual(str(refused.exception), "Vardenne is already running or being prepared")
        finally:
            os.close(fd)
        # The settings lock held the same way.
        fd = os.open(state / "settings.json.lock", os.O_RDWR)
        fcntl.flock(fd, fcntl.LOCK_EX)
        answer = []

        def change():
            try:
                worker.method_settings_set({"values": {"frame_rate": 60}})
                answer.append("saved")
            except worker_module.RequestError as e:
                answer.append(str(e))

        try:
            changer = threading.Thread(target=change, daemon=True)
            changer.start()
            changer.join(20)
            self.assertEqual(answer, [changing.replace("changing the saves", "saving the settings")])
        finally:
            os.close(fd)
        self.assertEqual(json.loads((state / "settings.json").read_text()), {"frame_rate": 90})

    def test_a_full_disk_is_named_and_leaves_nothing(self):
        state = self.state_folder()
        (state / "session.lock").touch()
        worker = new_worker(str(state))
        full = "No space left on device"
        cases = [
            ("saves_backup", {}, f"The save data cannot be backed up: {full}: {state / 'backups'}"),
            ("saves_restore", RESTORE, f"The saves cannot be replaced: {full}: {state}"),
            ("saves_import", {"path": str(self.base / "state-import"), "confirmed": True},
             f"The saves cannot be replaced: {full}: {state}"),
        ]

        def no_space(fd):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        for method, params, line in cases:
            with self.subTest(method):
                before = snapshot(self.base)
                with mock.patch.object(os, "fsync", no_space), self.assertRaises(worker_module.RequestError) as refused:
                    getattr(worker, "method_" + method)(params)
                self.assertEqual(str(refused.exception), line)
                self.assertEqual(snapshot(self.base), before)

    def test_a_link_in_the_trophy_store_is_refused(self):
        # The trophy store is kept only in real folders: a link anywhere on its way is named, and
        # its unlocks are not read through it.
        title = "TLID40517"
        signed = f"VARDENNE-TROPHIES 1 {title} NPWR48213_00 1\n1 1767225600\n".encode()
        record = signed + b"END 1 %016x\n" % worker_module.fnv1a64(signed)
        for place in ("trophies", f"trophies/{title}", f"trophies/{title}/NPWR48213_00/user-1",
                      f"trophies/{title}/NPWR48213_00/user-1/unlocks.txt"):
            with self.subTest(place):
                state = self.base / "state"
                store = state / "trophies" / title / "NPWR48213_00" / "user-1" / "unlocks.txt"
                make_tree(state, {str(store.relative_to(state)): record})
                elsewhere = self.base / "elsewhere"
                os.rename(state / place, elsewhere)
                (state / place).symlink_to(elsewhere)
                try:
                    got = new_worker(str(state)).state()
                    why = (f"{state / place} is a link to {elsewhere}; the trophy store is kept only in real folders: "
                           "put what it leads to back in the link's place")
                    self.assertEqual(got["trophies"], [])
                    self.assertEqual(got["trophy_error"],
                                     f"The trophy records in {state / 'trophies'} cannot be read: {why}"
                                     if place == "trophies" else f"The trophy record {store} cannot be read: {why}")
                finally:
                    clear(self.base)


@contextlib.contextmanager
def stray(path, kind):
    """A folder, a named pipe or a socket (held while the block runs) at the path."""
    with contextlib.ExitStack() as held:
        if kind == "folder":
            os.mkdir(path)
        elif kind == "pipe":
            os.mkfifo(path)
        else:
            listening = held.enter_context(socket.socket(socket.AF_UNIX))
            listening.bind(str(path))
        yield


def snapshot(folder):
    """Everything beneath a folder, links not followed: relative path to its bytes, "folder" or
    "-> target"; but the state folder's id, which a worker gives it at its start."""
    out = {}
    stack = [Path(folder)]
    while stack:
        at = stack.pop()
        for entry in os.scandir(at):
            if entry.name == STATE_ID:
                continue
            rel = os.path.relpath(entry.path, folder)
            if entry.is_symlink():
                out[rel] = f"-> {os.readlink(entry.path)}"
            elif entry.is_dir():
                out[rel] = "folder"
                stack.append(Path(entry.path))
            else:
                out[rel] = Path(entry.path).read_bytes() if entry.is_file() else "special"
    return out


def tree_of(files):
    """The tree that `make_tree(files)` makes."""
    out = {}
    for rel, data in files.items():
        parts = rel.split("/")
        for i in range(1, len(parts)):
            out["/".join(parts[:i])] = "folder"
        out[rel] = data
    return dict(sorted(out.items()))


def new_worker_backups(state):
    return sorted(n for n in os.listdir(Path(state, "backups")) if not n.startswith("."))


def clear(folder):
    for child in Path(folder).iterdir():
        remove_all(child)


def remove_all(path):
    path = Path(path)
    if path.is_symlink() or path.is_file() or (path.exists() and not path.is_dir()):
        path.unlink()
    elif path.is_dir():
        for child in path.iterdir():
            remove_all(child)
        path.rmdir()


if __name__ == "__main__":
    unittest.main()
