"""The stand-in worker's changes of the player's files, driven in-process: a worker ended at every
step of a saves copy, two workers changing the saves at once, settings files damaged in every way
the reader refuses, and writes that fail."""

import builtins
import contextlib
import errno
import importlib.util
import itertools
import json
import os
import tempfile
import threading
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[1] / "vardenne_worker.py"
_spec = importlib.util.spec_from_file_location("vardenne_worker_in_process", SCRIPT)
worker_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(worker_module)

KILLED = 86  # the exit code of a child ended at its kill point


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
    """The hidden entries of a folder, which a change of the saves leaves only while it runs."""
    return sorted(n for n in os.listdir(folder) if n.startswith(".")) if os.path.isdir(folder) else []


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
        # what was left, after which the same change runs through.
        cases = [
            # (change, its parameters, the saves after it)
            ("saves_backup", lambda state: {}, OLD),
            ("saves_restore", lambda state: {"name": "20260101-120000", "confirmed": True}, BACKED_UP),
            ("saves_import", lambda state: {"path": str(self.base / "state-import"), "confirmed": True}, IMPORTED),
        ]
        known = [tree_of(f) for f in (OLD, BACKED_UP)]
        for method, params, new in cases:
            points = 0
            for n in itertools.count(1):
                with self.subTest(method=method, killed_at=n):
                    state = self.state_folder()
                    try:
                        change = lambda: getattr(new_worker(str(state)), "method_" + method)(params(state))
                        code = run_until(n, change)
                        self.assertIn(code, (KILLED, 0))
                        saves, old = tree(state / "savedata"), tree(state / ".savedata.old")
                        if saves is None:
                            self.assertEqual(old, tree_of(OLD), "the saves are gone")
                        else:
                            self.assertIn(saves, (tree_of(OLD), tree_of(new)))
                        self.assert_backups_whole(state, known)

                        worker = new_worker(str(state))  # the next start
                        self.assertIn(tree(state / "savedata"), (tree_of(OLD), tree_of(new)), "after the next start")
                        self.assertEqual(worker.state()["saves_error"], "")
                        self.assert_backups_whole(state, known)
                        left = hidden(state) + hidden(state / "backups")
                        getattr(worker, "method_" + method)(params(state))
                        self.assertEqual(tree(state / "savedata"), tree_of(new))
                        self.assert_backups_whole(state, known + [tree_of(new)])
                        # The old saves are in a backup, or still the saves.
                        self.assertIn(tree_of(OLD), [tree(state / "backups" / n) for n in new_worker_backups(state)])
                        self.assertEqual(left, [], "left over after the next start")
                        self.assertEqual(hidden(state) + hidden(state / "backups"), [])
                    finally:
                        clear(self.base)
                if code == 0:
                    break
                points += 1
            self.assertGreater(points, 5, method)

    def assert_backups_whole(self, state, known):
        for name in new_worker_backups(state):
            self.assertIn(tree(state / "backups" / name), known, f"backup {name} is not whole")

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

    def test_a_damaged_settings_file_is_reported_and_never_overwritten(self):
        # Whatever is wrong with the settings file, every request is answered: the state comes
        # with the defaults and says why in settings_error, and a change is refused rather than
        # overwrite what could not be read.
        state = self.base / "state"
        state.mkdir()
        settings = state / "settings.json"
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
            ("a folder", lambda: settings.mkdir(), "is damaged: it is not a file"),
            ("a pipe", lambda: os.mkfifo(settings), "is damaged: it is not a file"),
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
        self.assertEqual(sorted(os.listdir(state)), ["settings.json", "settings.json.lock"])
        self.assertEqual(settings.read_text(), '{"frame_rate": 120}')
        # What a worker that ended while writing left goes with the next change.
        (state / ".settings.json.abc123.tmp").write_text("{")
        (state / "settings.json.4242.tmp").write_text("{")
        worker.method_settings_set({"values": {"frame_rate": 90}})
        self.assertEqual(sorted(os.listdir(state)), ["settings.json", "settings.json.lock"])
        self.assertEqual(json.loads(settings.read_text()), {"frame_rate": 90})

        # A shader cache folder that is a link: the link goes, what it leads to stays.
        elsewhere = self.base / "elsewhere"
        make_tree(elsewhere, {"pipeline.bin": b"compiled"})
        (state / "cache").symlink_to(elsewhere)
        worker.method_cache_clear({"confirmed": True})
        self.assertFalse(os.path.lexists(state / "cache"))
        self.assertEqual(tree(elsewhere), {"pipeline.bin": b"compiled"})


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
