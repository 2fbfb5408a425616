"""The stand-in worker's methods, spoken to over its protocol as the launcher would."""

import contextlib
import ctypes
import fcntl
import json
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[1] / "vardenne_worker.py"


def without_root_access():
    """Run in a child before it starts its program: as root, the program then meets the access
    modes of files as their owner does (the capabilities that pass them by are dropped), as a
    second user without root would; other users meet them anyway."""
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "cannot drop a capability")


class Worker:
    def __init__(self, state_dir, misbehave="", root=None, env=None, script=SCRIPT, unprivileged=False):
        env = dict(os.environ, VARDENNE_WORKER_MISBEHAVE=misbehave, **(env or {}))
        self.process = subprocess.Popen(
            [sys.executable, str(script), "--state-dir", state_dir, "--installation-root", root or state_dir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            preexec_fn=without_root_access if unprivileged else None)
        self.next_id = 0
        self.events = []

    def send_line(self, line):
        self.process.stdin.write(line + b"\n")
        self.process.stdin.flush()

    def call(self, method, params=None):
        """The reply to one request: (result, error message or None)."""
        self.next_id += 1
        self.send_line(json.dumps({"id": self.next_id, "method": method, "params": params or {},
                                   "version": 1}).encode())
        while True:
            message = json.loads(self.process.stdout.readline())
            assert message["version"] == 1
            if message.get("event"):
                self.events.append(message)
                continue
            assert message["id"] == self.next_id
            error = message.get("error")
            return message.get("result"), error["message"] if error else None

    def session(self, mode, timeout=20):
        """Runs a session to its end: its "line" texts and its "done" data."""
        result, error = self.call("session.start", {"mode": mode})
        assert error is None, error
        lines = []
        while True:
            message = json.loads(self.process.stdout.readline())
            if message.get("event") == "line":
                lines.append(message["data"])
            elif message.get("event") == "done":
                return lines, message["data"]

    def next_message(self, timeout=30):
        """The next line the worker writes, as (its length in bytes, the message), waited for
        `timeout` seconds at most: None then."""
        box = []
        reader = threading.Thread(target=lambda: box.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        return (len(box[0]), json.loads(box[0])) if box and box[0] else None

    def events_until(self, name, timeout=30):
        """The events up to the first of the name `name` (which comes last), each as (the length of
        its line, its name, its data); whatever came before a wait of `timeout` seconds on a line
        when none of that name came."""
        events = []
        while not events or events[-1][1] != name:
            message = self.next_message(timeout)
            if message is None:
                break
            events.append((message[0], message[1].get("event"), message[1].get("data")))
        return events

    def close(self):
        """Ends the input and returns the exit status; events written meanwhile are kept."""
        self.process.stdin.close()
        for raw in self.process.stdout:
            self.events.append(json.loads(raw))
        status = self.process.wait(timeout=20)
        self.stderr = self.process.stderr.read().decode()
        self.process.stdout.close()
        self.process.stderr.close()
        return status


def alive(pid):
    """Whether the process runs (an ended one that no parent has reaped yet does not)."""
    try:
        return Path("/proc", str(pid), "stat").read_text().rsplit(")", 1)[1].split()[0] not in "ZX"
    except (OSError, IndexError):
        return False


def trophy_record():
    """A trophy store of the demo title with trophy 1 unlocked."""
    signed = b"VARDENNE-TROPHIES 1 TLID40517 NPWR48213_00 1\n1 1767225600\n"
    checksum = 0xCBF29CE484222325
    for byte in signed:
        checksum = ((checksum ^ byte) * 0x100000001B3) % 2**64
    return signed + b"END 1 %016x\n" % checksum


def lock_is_free(state):
    """Whether the player-state lock can be taken (it is given back at once)."""
    fd = os.open(os.path.join(state, "session.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def write_fixture(state, fixture):
    Path(state, "worker-fixture.json").write_text(json.dumps(fixture))


def exec_arguments(value):
    """The arguments of a desktop entry's Exec value: the string value unescaped, then split into
    arguments, double quotes grouping and a backslash inside them taking the next character."""
    text = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)), value)
    arguments, current, quoted, i = [], None, False, 0
    while i < len(text):
        c = text[i]
        if quoted and c == "\\":
            i += 1
            current += text[i]
        elif c == '"':
            quoted = not quoted
            current = current or ""
        elif c == " " and not quoted:
            if current is not None:
                arguments.append(current)
            current = None
        else:
            current = (current or "") + c
        i += 1
    if current is not None:
        arguments.append(current)
    return [a.replace("%%", "%") for a in arguments]


class StandInWorkerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.state = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_settings_are_checked_kept_and_reset(self):
        game = os.path.join(self.state, "game")
        os.makedirs(os.path.join(game, "sce_sys"))
        Path(game, "sce_sys", "param.sfo").write_bytes(b"\0PSF")
        worker = Worker(self.state)
        state, error = worker.call("state.get")
        self.assertIsNone(error)
        self.assertEqual(state["settings"]["update_channel"], "stable")
        self.assertFalse(state["game"]["ready"])
        self.assertFalse(state["busy"])

        refused = [
            ({"values": {}}, "values must be a non-empty object"),
            ({"values": {"no_such": 1}}, "unknown setting: no_such"),
            ({"values": {"update_channel": "nightly"}}, 'update_channel has no choice "nightly"'),
            ({"values": {"frame_rate": 1000}}, "frame_rate is out of range"),
            ({"values": {"game_dir": os.path.join(self.state, "missing")}}, "game folder does not exist"),
            # A folder that is no game's: what the readiness check would say of it.
            ({"values": {"game_dir": self.state}}, "sce_sys/param.sfo is missing from the game folder"),
        ]
        for params, message in refused:
            self.assertEqual(worker.call("settings.set", params), (None, message))

        state, error = worker.call("settings.set", {"values": {"game_dir": game, "frame_rate": 120,
                                                                 "online_token": "hunter2"}})
        self.assertIsNone(error)
        self.assertTrue(state["game"]["ready"])
        self.assertEqual(worker.close(), 0)
        self.assertNotIn("hunter2", worker.stderr)

        # Kept for the next start; a page reset brings back the defaults of that page only.
        worker = Worker(self.state)
        state, _ = worker.call("state.get")
        self.assertEqual((state["settings"]["game_dir"], state["settings"]["frame_rate"]), (game, 120))
        state, error = worker.call("settings.reset", {"page": "performance"})
        self.assertIsNone(error)
        self.assertEqual((state["settings"]["game_dir"], state["settings"]["frame_rate"]), (game, 60))
        self.assertEqual(worker.call("settings.reset", {"page": "nowhere"}), (None, "unknown settings page"))
        self.assertEqual(worker.close(), 0)

    def test_two_workers_of_one_state_keep_each_others_changes(self):
        # Two launchers on one installation: each has its own worker, started before either
        # change.
        first, second = Worker(self.state), Worker(self.state)
        for worker in (first, second):
            self.assertIsNone(worker.call("state.get")[1])
        self.assertIsNone(first.call("settings.set", {"values": {"display_mode": "borderless"}})[1])
        state, error = second.call("settings.set", {"values": {"frame_rate": 120}})
        self.assertIsNone(error)
        self.assertEqual((state["settings"]["display_mode"], state["settings"]["frame_rate"]), ("borderless", 120))
        state, _ = first.call("state.get")
        self.assertEqual(state["settings"]["frame_rate"], 120, "a state shows the other worker's change")
        state, error = first.call("settings.reset", {"page": "graphics"})
        self.assertIsNone(error)
        self.assertEqual((state["settings"]["display_mode"], state["settings"]["frame_rate"]), ("windowed", 120))
        for worker in (first, second):
            self.assertEqual(worker.close(), 0)
        with open(os.path.join(self.state, "settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"frame_rate": 120})

    def test_saves_backup_and_restore(self):
        saves = Path(self.state, "savedata")
        saves.mkdir()
        (saves / "SAVE0001").write_text("first")
        worker = Worker(self.state)
        result, error = worker.call("saves.backup")
        self.assertIsNone(error)
        name = os.path.basename(result["path"])
        (saves / "SAVE0001").write_text("second")

        self.assertEqual(worker.call("saves.restore", {"name": name}),
                         (None, "Restoring saves needs confirmation."))
        self.assertEqual(worker.call("saves.restore", {"name": "../savedata", "confirmed": True}),
                         (None, "unknown save backup"))
        state, error = worker.call("saves.restore", {"name": name, "confirmed": True})
        self.assertIsNone(error)
        self.assertEqual((saves / "SAVE0001").read_text(), "first")
        self.assertEqual(len(state["backups"]), 2, "the current saves were backed up first")
        self.assertEqual(worker.close(), 0)

    def test_a_copy_of_saves_that_fails_leaves_no_backup_and_the_saves_as_they_were(self):
        # A file that cannot be read (a second user's, say) stops a copy of saves part way: no
        # half backup is listed as if it were whole, and the saves are not replaced by a half
        # copy. Every way to such a copy: a backup, a restore, an import, a Play that restores.
        state = Path(self.state)
        saves, backups, imported = state / "savedata", state / "backups", state / "import"
        for folder, text in ((saves, "current"), (backups / "20260101-120000", "backed up"), (imported, "imported")):
            (folder / "SAVE0001").mkdir(parents=True)
            for name in ("a", "b"):
                (folder / "SAVE0001" / name).write_text(text)
        write_fixture(self.state, {"session": {"command": [sys.executable, "-c", "print('game running')"]}})
        restore = {"name": "20260101-120000", "confirmed": True}
        cases = [
            # (request, its parameters, the file that cannot be read, the start of the refusal)
            ("saves.backup", {}, saves / "SAVE0001" / "b", "The save data cannot be backed up: Permission denied"),
            ("saves.restore", restore, saves / "SAVE0001" / "b", "The save data cannot be backed up: "),
            ("saves.restore", restore, backups / "20260101-120000" / "SAVE0001" / "b",
             "The saves cannot be replaced: Permission denied"),
            ("saves.import", {"path": str(imported), "confirmed": True}, imported / "SAVE0001",
             "The saves cannot be replaced: Permission denied"),
            ("session.start", {"mode": "play", "backup": "20260101-120000", "confirmed": True},
             backups / "20260101-120000" / "SAVE0001" / "a", "The saves cannot be replaced: Permission denied"),
        ]
        worker = Worker(self.state, unprivileged=True)
        try:
            for method, params, unreadable, refusal in cases:
                with self.subTest(method=method, unreadable=unreadable):
                    listed = worker.call("state.get")[0]["backups"]
                    unreadable.chmod(0)
                    try:
                        result, error = worker.call(method, params)
                    finally:
                        unreadable.chmod(0o700 if unreadable.is_dir() else 0o600)
                    self.assertIsNone(result)
                    self.assertTrue((error or "").startswith(refusal), error)
                    state_now = worker.call("state.get")[0]
                    # A failed answer adds no backup: the saves are as they were.
                    self.assertEqual(state_now["backups"], listed)
                    self.assertEqual([p.read_text() for p in sorted((saves / "SAVE0001").iterdir())],
                                     ["current", "current"])
                    self.assertEqual([n for n in os.listdir(state) + os.listdir(backups)
                                      if n.startswith(".") and n != ".vardenne-state-id"], [],
                                     "a part copy stayed behind")
                    self.assertFalse(state_now["busy"])
                    self.assertTrue(lock_is_free(self.state))
        finally:
            self.assertEqual(worker.close(), 0)

    def test_requests_it_does_not_understand(self):
        worker = Worker(self.state)
        self.assertEqual(worker.call("no.such"), (None, "unknown method: no.such"))
        self.assertEqual(worker.call("test.echo"), (None, "unknown method: test.echo"),
                         "echo is there only when a test asks for it")
        self.assertEqual(worker.call("session.start", {"mode": "fly"}), (None, "unknown session mode"))
        worker.send_line(b'{"id":7,"method":"settings.set","params":{"values":{"online_token":"hunter2"}')
        self.assertEqual(worker.close(), 0)
        self.assertEqual(worker.stderr, "vardenne-worker: ignored a malformed request line\n")

    def test_verify_checks_the_files_and_starts_no_game(self):
        game = os.path.join(self.state, "game")
        os.makedirs(os.path.join(game, "sce_sys"))
        Path(game, "sce_sys", "param.sfo").write_bytes(b"\0PSF")
        runtime = Path(self.state, "runtime")
        runtime.write_text("runtime")
        boot = Path(self.state, "demo.boot")
        ran = Path(self.state, "game-ran")
        write_fixture(self.state, {
            "session": {"command": [sys.executable, "-c", f"open({str(ran)!r}, 'w')"],
                        "verify": [str(runtime), str(boot)]},
            "settings": {"game_dir": game}})
        worker = Worker(self.state)
        lines, done = worker.session("verify")
        self.assertEqual(done, [1, "verify", False])
        self.assertEqual(lines[-2:], [f"missing {boot}: No such file or directory\n",
                                      "1 of 3 files are missing or unreadable\n"])
        boot.write_text("PS4BOOT5")
        lines, done = worker.session("verify")
        self.assertEqual(done, [0, "verify", False])
        self.assertEqual(lines, [f"ok {os.path.join(game, 'sce_sys', 'param.sfo')}\n", f"ok {runtime}\n",
                                 f"ok {boot}\n", "All 3 files verified\n"])
        self.assertFalse(ran.exists(), "verifying started the game")
        lines, done = worker.session("play")
        self.assertEqual(done, [0, "play", False])
        self.assertTrue(ran.exists())
        self.assertEqual(worker.close(), 0)

    def test_trophies_are_read_from_the_runtime_store(self):
        store = Path(self.state, "trophies", "TLID40517", "NPWR48213_00", "user-1", "unlocks.txt")
        store.parent.mkdir(parents=True)
        signed = b"VARDENNE-TROPHIES 1 TLID40517 NPWR48213_00 1\n1 1767225600\n"
        checksum = 0xCBF29CE484222325
        for byte in signed:
            checksum = ((checksum ^ byte) * 0x100000001B3) % 2**64
        cases = [
            (b"", [], ""),  # none written yet
            (signed + b"END 1 %016x\n" % checksum, [{"id": 1, "unlocked_at": 1767225600}], ""),
            (signed + b"END 1 %016x\n" % (checksum ^ 1), [], "is damaged: its count or checksum does not match"),
            (signed, [], "is damaged: it has no end line"),
        ]
        for content, trophies, error in cases:
            with self.subTest(content=content):
                if content:
                    store.write_bytes(content)
                worker = Worker(self.state)
                state, _ = worker.call("state.get")
                self.assertEqual(worker.close(), 0)
                self.assertEqual(state["trophies"], trophies)
                self.assertTrue(state["trophy_error"].endswith(error), state["trophy_error"])
                self.assertEqual(bool(error), bool(state["trophy_error"]))

    def test_a_stray_entry_in_place_of_a_file_it_reads_is_answered_without_waiting(self):
        # What the worker reads of the player state and of the game folder, with a named pipe, a
        # socket or a folder in the file's place: each request answers at once, naming the file.
        store = Path(self.state, "trophies", "TLID40517", "NPWR48213_00", "user-1", "unlocks.txt")
        game = Path(self.state, "game")
        sfo = game / "sce_sys" / "param.sfo"
        listed = Path(self.state, "listed.bin")
        for made in (store, sfo):
            made.parent.mkdir(parents=True)

        def trophies(worker):
            state, _ = worker.call("state.get")
            return state["trophy_error"]

        def game_folder(worker):
            return worker.call("settings.set", {"values": {"game_dir": str(game)}})[1]

        def verify(worker):
            write_fixture(self.state, {"session": {"verify": [str(listed)]}})
            lines, _ = worker.session("verify")
            return lines[0]

        pipe = "a named pipe, socket or device, not a file"
        socket_reason = os.strerror(6)  # ENXIO: a socket cannot be opened as a file
        cases = [
            # (the file, how it is read, what the answer says for a pipe, a socket, a folder)
            (store, trophies, {"pipe": f"The trophy record {store} cannot be read: {pipe}",
                               "socket": f"The trophy record {store} cannot be read: {socket_reason}",
                               "folder": ""}),
            (sfo, game_folder, {"pipe": f"sce_sys/param.sfo cannot be read in the game folder: {pipe}",
                                "socket": f"sce_sys/param.sfo cannot be read in the game folder: {socket_reason}",
                                "folder": "sce_sys/param.sfo is missing from the game folder"}),
            (listed, verify, {"pipe": f"missing {listed}: {pipe}\n",
                              "socket": f"missing {listed}: {socket_reason}\n",
                              "folder": f"missing {listed}: Is a directory\n"}),
        ]

        def waited(signum, frame):
            raise TimeoutError("the worker waits on the entry")

        previous = signal.signal(signal.SIGALRM, waited)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        for path, read, answers in cases:
            for kind, answer in answers.items():
                with self.subTest(file=path.name, kind=kind):
                    held = None
                    if kind == "pipe":
                        os.mkfifo(path)
                    elif kind == "socket":
                        held = socket.socket(socket.AF_UNIX)
                        held.bind(str(path))
                    else:
                        path.mkdir()
                    worker = Worker(self.state)
                    signal.alarm(10)
                    try:
                        self.assertEqual(read(worker), answer)
                    finally:
                        signal.alarm(0)
                        worker.process.kill()
                        worker.process.communicate()
                        if held:
                            held.close()
                        path.rmdir() if kind == "folder" else path.unlink()

    def test_desktop_shortcut_on_the_desktop_with_a_quoted_command(self):
        home = Path(self.state, "home")
        config = Path(self.state, "config")
        config.mkdir()
        (config / "user-dirs.dirs").write_text('# made by the desktop\nXDG_DESKTOP_DIR="$HOME/Schreibtisch"\n')
        root = os.path.join(self.state, 'My "Games" $HOME 100%')
        os.makedirs(root)
        env = {"HOME": str(home), "XDG_CONFIG_HOME": str(config)}
        worker = Worker(self.state, root=root, env=env)
        result, error = worker.call("shortcut.create")
        self.assertIsNone(error)
        entry = home / "Schreibtisch" / "Vardenne.desktop"
        self.assertEqual(result["path"], str(entry))
        self.assertEqual(entry.stat().st_mode & 0o777, 0o755)
        lines = dict(line.split("=", 1) for line in entry.read_text().splitlines()[1:])
        self.assertEqual(exec_arguments(lines["Exec"]),
                         [os.path.join(root, "Play Vardenne.exe"), "--state-dir", self.state])

        # A desktop that cannot be made: the request fails and the worker stays.
        os.rename(home / "Schreibtisch", home / "old")
        (home / "Schreibtisch").write_text("in the way")
        result, error = worker.call("shortcut.create")
        self.assertRegex(error, r"^File exists: .*/Schreibtisch$")
        self.assertIsNone(worker.call("state.get")[1])
        self.assertEqual(worker.close(), 0)

    def test_shortcuts_carry_the_state_folder_the_launcher_was_started_with(self):
        # A launcher started with --state-dir makes a desktop shortcut and a Steam entry whose game
        # plays on that folder, as it was named (through a link too); the installation's own
        # state folder is every launcher's default, and goes without.
        root = os.path.join(self.state, "Vardenne $HOME")
        moved = os.path.join(self.state, "stick", "Player's state")
        os.makedirs(moved)
        link = os.path.join(self.state, "state link")
        os.symlink(moved, link)
        cases = [(moved, ["--state-dir", moved]), (link, ["--state-dir", link]),
                 (os.path.join(root, "user", "vardenne"), [])]
        for named, arguments in cases:
            with self.subTest(named=named):
                home = tempfile.mkdtemp(dir=self.state)
                worker = Worker(named, root=root, env={"HOME": home, "XDG_CONFIG_HOME": home})
                try:
                    (desktop, error), (steam, steam_error) = worker.call("shortcut.create"), worker.call("steam.add")
                    self.assertIsNone(error)
                    self.assertIsNone(steam_error)
                    lines = dict(line.split("=", 1) for line in Path(desktop["path"]).read_text().splitlines()[1:])
                    play = os.path.join(root, "Play Vardenne.exe")
                    self.assertEqual(exec_arguments(lines["Exec"]), [play] + arguments)
                    entry = json.loads(Path(steam["path"]).read_text())
                    self.assertEqual(entry["Exe"], play)
                    self.assertEqual(shlex.split(entry.get("LaunchOptions", "")), arguments)
                finally:
                    self.assertEqual(worker.close(), 0)

    def test_session_needs_the_player_state_lock(self):
        fd = os.open(os.path.join(self.state, "session.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
        worker = Worker(self.state)
        self.assertEqual(worker.call("session.start", {"mode": "play"}),
                         (None, "Vardenne is already running or being prepared"))
        os.close(fd)
        result, error = worker.call("session.start", {"mode": "prepare"})
        self.assertIsNone(error)
        self.assertTrue(result["logfile"].startswith(os.path.join(self.state, "logs")))
        # A session that runs when the input ends is seen to its end.
        self.assertEqual(worker.close(), 0)
        self.assertEqual([(e["event"], e["data"]) for e in worker.events],
                         [("started", {"mode": "prepare"}), ("line", "session prepare\n"),
                          ("done", [0, "prepare", False])])

    def test_what_a_game_uses_is_not_changed_while_another_launchers_game_runs(self):
        # Two launchers on one installation: the second one's worker knows of the first one's game
        # only by the player-state lock. Saves and the shader cache stay as they are until it ends.
        state = Path(self.state)
        for folder, text in ((state / "savedata", "current"), (state / "backups" / "20260101-120000", "backed up"),
                             (state / "cache", "compiled")):
            folder.mkdir(parents=True)
            (folder / "SAVE0001").write_text(text)
        write_fixture(self.state, {"session": {"command": [sys.executable, "-c", "import time; time.sleep(60)"]}})
        first, second = Worker(self.state), Worker(self.state)
        self.assertIsNone(first.call("session.start", {"mode": "play"})[1])
        cases = [
            ("saves.restore", {"name": "20260101-120000", "confirmed": True}, "Stop the game before restoring saves."),
            ("saves.import", {"path": str(state / "backups" / "20260101-120000"), "confirmed": True},
             "Stop the game before importing saves."),
            ("cache.clear", {"confirmed": True}, "Stop the game before clearing the shader cache."),
        ]
        for method, params, refusal in cases:
            with self.subTest(method):
                self.assertEqual(second.call(method, params), (None, refusal))
        self.assertEqual([(state / f / "SAVE0001").read_text() for f in ("savedata", "cache")], ["current", "compiled"])
        self.assertEqual(second.call("state.get")[0]["backups"], ["20260101-120000"])
        self.assertEqual(first.call("session.stop"), ({"stopping": True}, None))
        self.assertEqual(first.close(), 0)
        # Once it has ended, they go through.
        for method, params, _ in cases:
            with self.subTest(method, ended=True):
                self.assertIsNone(second.call(method, params)[1])
        self.assertEqual((state / "savedata" / "SAVE0001").read_text(), "backed up")
        self.assertFalse((state / "cache").exists())
        self.assertEqual(second.close(), 0)

    def test_a_game_outliving_its_worker_still_counts_as_running(self):
        # The worker ends (killed, crashed) while its game runs: the game (which holds its user
        # folder's lock, as a run does) still counts as running for every other launcher and for
        # the updater, until it ends.
        pid_file = Path(self.state, "game.pid")
        holds = ("import fcntl, os, struct, time\n"
                 "lock = os.open('runtime.lock', os.O_RDWR | os.O_CREAT, 0o644)\n"
                 "fcntl.fcntl(lock, fcntl.F_OFD_SETLK, struct.pack('hhqqi4x', fcntl.F_WRLCK, 0, 0, 1, 0))\n"
                 f"open({str(pid_file)!r}, 'w').write(str(os.getpid()))\n"
                 "time.sleep(60)\n")
        write_fixture(self.state, {"session": {"command": [sys.executable, "-c", holds, "--user", self.state]}})
        worker = Worker(self.state)
        self.assertIsNone(worker.call("session.start", {"mode": "play"})[1])
        while not pid_file.exists() or not pid_file.read_text():
            time.sleep(0.02)
        game = int(pid_file.read_text())
        worker.process.kill()
        worker.process.wait()
        second = Worker(self.state)
        self.assertTrue(second.call("state.get")[0]["busy"])
        self.assertEqual(second.call("updates.preflight"), (None, "Stop the game before installing an update."))
        self.assertEqual(second.call("session.start", {"mode": "play"}),
                         (None, "Vardenne is already running or being prepared"))
        os.kill(game, signal.SIGKILL)  # its descriptors close as it ends, reaped or not
        deadline = time.monotonic() + 60
        while second.call("state.get")[0]["busy"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(second.call("state.get")[0]["busy"], "the ended game still counts as running")
        self.assertEqual(second.close(), 0)
        for stream in (worker.process.stdin, worker.process.stdout, worker.process.stderr):
            stream.close()

    def test_a_session_ends_with_its_game_whatever_the_game_leaves_behind(self):
        # The game starts a helper in a session of its own (setsid) that holds its output and lives
        # on. The session ends with the game, with its exit code, within seconds: the helper lives
        # on, and Play is no longer refused as busy.
        helper_pid = Path(self.state, "helper.pid")
        game = ("import subprocess, sys\n"
                "helper = subprocess.Popen(['setsid', 'sleep', '600'])\n"
                f"open({str(helper_pid)!r}, 'w').write(str(helper.pid))\n"
                "print('the game ends', flush=True)\n"
                "sys.exit(3)\n")
        write_fixture(self.state, {"session": {"command": [sys.executable, "-c", game]}})
        worker = Worker(self.state)
        try:
            self.assertIsNone(worker.call("session.start", {"mode": "play"})[1])
            events = worker.events_until("done", timeout=30)
            self.assertEqual(events[-1][1:] if events else None, ("done", [3, "play", False]), events)
            self.assertIn("the game ends\n", [data for _, name, data in events if name == "line"])
            self.assertTrue(alive(int(helper_pid.read_text())), "the helper lives on")
            self.assertFalse(worker.call("state.get")[0]["busy"])
        finally:
            with contextlib.suppress(OSError, ValueError):
                os.kill(int(helper_pid.read_text()), signal.SIGKILL)
            worker.process.kill()
            worker.close()

    @unittest.skipUnless(os.environ.get("VARDENNE_RUNTIME_PATH") and os.environ.get("SPIN_BOOT"),
                         "needs the runtime and its idling guest")
    def test_the_session_follows_the_game_wherever_a_wrapper_moved_it(self):
        # The game (the runtime, idling) started as it is, through setsid -w, which starts it in a
        # session of its own and waits for it there, and through setsid alone, which starts it
        # there and ends at once. Each time the session lasts as long as the game and Stop ends
        # it; a game that ends by itself ends the session with its own exit code. What an earlier
        # session left behind (a helper in a session of its own) neither keeps the session nor is
        # stopped with it.
        game = [os.environ["VARDENNE_RUNTIME_PATH"], os.environ["SPIN_BOOT"], "--cpu-only", "--app0",
                os.environ["SPIN_APP0"], "--user", self.state]
        starts = Path(self.state, "starts.sh")
        starts.write_text("if [ -e leave-helper ]; then\n"
                          "  rm leave-helper; setsid sleep 600 </dev/null >/dev/null 2>&1 &\n"
                          "  echo \"helper $!\"; exit 3\n"
                          "fi\n"
                          "exec \"$@\"\n")

        def command_line(pid):
            with contextlib.suppress(OSError):
                return Path("/proc", pid, "cmdline").read_bytes().split(b"\0")[:-1]

        def the_game():
            return [int(pid) for pid in os.listdir("/proc")
                    if pid.isdigit() and alive(pid) and command_line(pid) == [os.fsencode(a) for a in game]]

        for wrapper in ([], ["setsid", "-w"], ["setsid"]):
            with self.subTest(wrapper=wrapper):
                write_fixture(self.state, {"session": {"command": ["/bin/sh", str(starts), *wrapper, *game]}})
                worker = Worker(self.state)
                helper = None
                try:
                    Path(self.state, "leave-helper").touch()
                    self.assertIsNone(worker.call("session.start", {"mode": "play"})[1])
                    events = worker.events_until("done")
                    self.assertEqual(events[-1][1:] if events else None, ("done", [3, "play", False]), events)
                    helper = int(next(data.split()[1] for _, name, data in events if name == "line"))
                    for end in ("stop", "kill"):
                        if end == "kill" and wrapper == ["setsid", "-w"]:
                            continue  # setsid -w tells a signal as a failure of its own
                        self.assertIsNone(worker.call("session.start", {"mode": "play"})[1])
                        events = worker.events_until("line")
                        while events and "Entering original x86-64 code" not in events[-1][2]:
                            events = worker.events_until("line")
                        self.assertTrue(events, "the game did not start")
                        time.sleep(1)  # what the wrapper itself runs in has started (or ended) meanwhile
                        self.assertTrue(worker.call("state.get")[0]["busy"])
                        [pid] = the_game()
                        if end == "stop":
                            self.assertEqual(worker.call("session.stop"), ({"stopping": True}, None))
                        else:
                            os.kill(pid, signal.SIGKILL)
                        events = worker.events_until("done")
                        # A game killed where it is no child of the worker's (setsid left it) has
                        # no status the worker can know: its record holds no end.
                        killed = 1 if wrapper == ["setsid"] else 128 + signal.SIGKILL
                        self.assertEqual(events[-1][1:] if events else None,
                                         ("done", [130, "play", True] if end == "stop" else
                                          [killed, "play", False]), events)
                        deadline = time.monotonic() + 5  # its last instants, once it has let go of its folder
                        while alive(pid) and time.monotonic() < deadline:
                            time.sleep(0.02)
                        self.assertFalse(alive(pid), "the game plays on")
                        self.assertTrue(alive(helper), "an earlier session's helper was stopped")
                finally:
                    for pid in the_game() + ([helper] if helper else []):
                        os.kill(pid, signal.SIGKILL)
                    worker.process.kill()
                    worker.close()

    def test_long_lines_reach_the_launcher_in_lines_it_takes(self):
        # A line of 3 MiB, one of 400 kB of control characters (escaped six-fold in a protocol
        # line), characters cut between pieces, and 100 lines of 25 kB: every protocol line stays
        # below the launcher's limit of 2 MiB, the pieces give back the output as the game wrote
        # it, the session log holds it whole, and the state keeps only the last 64 KiB of it.
        limit = 2 * 1024 * 1024
        output = ("x" * (3 << 20) + "\n" + "\x01" * 400_000 + "\n" + "é" * 40_000 + "\n" +
                  "".join(f"{i:03d}" + "y" * 25_000 + "\n" for i in range(100)) + "the last line without its end")
        written = Path(self.state, "output.txt")
        written.write_text(output, encoding="utf-8")
        write_fixture(self.state, {"session": {"command": [
            sys.executable, "-c", "import shutil, sys; shutil.copyfileobj(open(sys.argv[1], 'rb'), sys.stdout.buffer)",
            str(written)]}})
        worker = Worker(self.state)
        result, error = worker.call("session.start", {"mode": "play"})
        self.assertIsNone(error)
        events = worker.events_until("done", timeout=120)
        self.assertEqual(events[-1][1:] if events else None, ("done", [0, "play", False]))
        self.assertLess(max(length for length, _, _ in events), limit)
        self.assertEqual("".join(data for _, name, data in events if name == "line"), output)
        self.assertEqual(Path(result["logfile"]).read_text(encoding="utf-8"), output)
        worker.send_line(json.dumps({"id": 99, "method": "state.get", "params": {}, "version": 1}).encode())
        length, reply = worker.next_message()
        self.assertLess(length, limit)
        kept = "".join(reply["result"]["logs"])
        self.assertTrue(output.endswith(kept))
        self.assertLessEqual(len(kept.encode()), 64 * 1024)
        self.assertGreater(len(kept.encode()), 32 * 1024)
        self.assertEqual(worker.close(), 0)

    def test_a_failed_start_gives_back_what_it_took(self):
        # Each way a start can fail, then the same start once the cause is fixed: the failure
        # leaves the player-state lock free and the next start runs.
        runtime = Path(self.state, "runtime")
        runtime.write_text("#!/bin/sh\necho game running\n")
        runtime.chmod(0o755)
        logs = Path(self.state, "logs")
        backups = Path(self.state, "backups")
        backups.mkdir()
        write_fixture(self.state, {"session": {"command": [str(runtime)]}})
        held = []

        def hold_lock():
            fd = os.open(os.path.join(self.state, "session.lock"), os.O_RDWR | os.O_CREAT, 0o600)
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
            held.append(fd)

        cases = [
            ("the logs folder's link leads nowhere", lambda: logs.symlink_to(Path(self.state, "unplugged")),
             lambda: logs.unlink(), {},
             rf"^cannot write the session log in {re.escape(str(logs))}: {re.escape(str(logs))} is a link that leads "
             rf"nowhere \({re.escape(str(Path(self.state, 'unplugged')))}\); connect what it leads to, or put the "
             r"folder back in the link's place$"),
            ("the logs folder is not writable", lambda: logs.chmod(0o500), lambda: logs.chmod(0o700),
             {}, rf"^cannot write the session log in {re.escape(str(logs))}: Permission denied$"),
            ("the runtime is missing", lambda: runtime.rename(runtime.with_suffix(".away")),
             lambda: runtime.with_suffix(".away").rename(runtime), {},
             rf"^cannot start the session: No such file or directory: {re.escape(str(runtime))}$"),
            ("the runtime cannot be run", lambda: runtime.chmod(0o644), lambda: runtime.chmod(0o755), {},
             rf"^cannot start the session: Permission denied: {re.escape(str(runtime))}$"),
            ("the game runs elsewhere", hold_lock, lambda: os.close(held.pop()), {},
             r"^Vardenne is already running or being prepared$"),
            ("the player data lock belongs to another user", lambda: Path(self.state, "session.lock").chmod(0),
             lambda: Path(self.state, "session.lock").chmod(0o600), {},
             rf"^the player data lock {re.escape(os.path.join(self.state, 'session.lock'))} cannot be opened: "
             "Permission denied$"),
            ("the chosen backup is gone", lambda: None, lambda: (backups / "20260101-120000").mkdir(),
             {"backup": "20260101-120000", "confirmed": True}, r"^unknown save backup$"),
            # With a backup chosen, the saves are restored before the game fails to start: the
            # answer says both.
            ("the runtime is missing, a backup chosen", lambda: runtime.rename(runtime.with_suffix(".away")),
             lambda: runtime.with_suffix(".away").rename(runtime), {"backup": "20260101-120000", "confirmed": True},
             r"^The saves were restored from the backup 20260101-120000, but the game was not started: cannot start "
             rf"the session: No such file or directory: {re.escape(str(runtime))}$"),
            ("the logs folder is not writable, a backup chosen", lambda: logs.chmod(0o500), lambda: logs.chmod(0o700),
             {"backup": "20260101-120000", "confirmed": True},
             r"^The saves were restored from the backup 20260101-120000, but the game was not started: cannot write "
             rf"the session log in {re.escape(str(logs))}: Permission denied$"),
        ]
        worker = Worker(self.state, unprivileged=True)
        try:
            for name, cause, fix, extra, message in cases:
                with self.subTest(name):
                    cause()
                    logs_before = sorted(os.listdir(logs)) if logs.is_dir() and not logs.is_symlink() else []
                    result, error = worker.call("session.start", {"mode": "play", **extra})
                    self.assertIsNone(result)
                    self.assertRegex(error or "", message)
                    if logs.is_dir() and not logs.is_symlink() and os.access(logs, os.R_OK):
                        self.assertEqual(sorted(os.listdir(logs)), logs_before, "the refused start left a session log")
                    if not held:
                        self.assertTrue(lock_is_free(self.state), "the failed start kept the player-state lock")
                    self.assertFalse(worker.call("state.get")[0]["busy"])
                    fix()
                    result, error = worker.call("session.start", {"mode": "play", **extra})
                    self.assertIsNone(error, "a Play after the cause is fixed")
                    while worker.events[-1:] == [] or worker.events[-1].get("event") != "done":
                        worker.events.append(json.loads(worker.process.stdout.readline()))
                    self.assertEqual(worker.events[-1]["data"], [0, "play", False])
                    self.assertTrue(Path(result["logfile"]).read_text().startswith("game running"))
                    self.assertTrue(lock_is_free(self.state), "the ended session kept the player-state lock")
        finally:
            for fd in held:
                os.close(fd)
            self.assertEqual(worker.close(), 0)

    def test_the_game_is_handed_its_state_folder_and_nothing_else(self):
        # Of the worker's descriptors, the session's program gets only the state folder it runs
        # on (named with its identity beside it), which holds no lock: none of the worker's locks
        # reaches it, nor what a program between the two leaves behind.
        Path(self.state, "savedata", "SAVE0").mkdir(parents=True)
        lists = ("import json, os\n"
                 "fds = {}\n"
                 "for name in os.listdir('/proc/self/fd'):\n"
                 "    try:\n"
                 "        fds[name] = os.readlink(f'/proc/self/fd/{name}') if int(name) > 2 else 'standard'\n"
                 "        os.fstat(int(name))\n"
                 "    except OSError:\n"
                 "        fds.pop(name, None)  # the listing's own, closed by now\n"
                 "print(json.dumps({'fds': fds, 'user': os.environ.get('VARDENNE_USER_FD'),\n"
                 "                  'named': sorted(k for k in os.environ if k.endswith('_FD'))}))\n"
                 # As a run ends, its record says how.
                 "open('runtime.run', 'w').write(f'pid {os.getpid()} run 1 exit 0\\n')\n")
        write_fixture(self.state, {"session": {"command": [sys.executable, "-c", lists, "--user", self.state]}})
        worker = Worker(self.state)
        lines, done = worker.session("play")
        self.assertEqual(done, [0, "play", False], lines)
        seen = json.loads(lines[0])
        info = os.stat(self.state)
        number = seen["user"].split(":")[0]
        self.assertEqual(seen["user"], f"{number}:{info.st_dev}:{info.st_ino}")
        self.assertEqual(seen["fds"], {"0": "standard", "1": "standard", "2": "standard", number: self.state})
        self.assertEqual(seen["named"], ["VARDENNE_USER_FD"])
        self.assertEqual(worker.close(), 0)

    def test_the_runtime_starts_with_the_quit_signals_held_back(self):
        # A quit signal that comes before the runtime takes it (while the system loader maps it)
        # ends the run in order: the stand-in "vardenne-runtime" is sent SIGTERM as it starts,
        # then becomes the runtime, which finds the signal waiting. A program of another name
        # starts with no signal held back.
        quit_signals = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)
        shows_mask = ("import sys\n"
                      "blocked = next(int(line.split()[1], 16) for line in open('/proc/self/status')\n"
                      "               if line.startswith('SigBlk:'))\n"
                      f"print('held back', [s for s in {[int(s) for s in quit_signals]} if blocked >> (s - 1) & 1])\n")
        runtime = Path(self.state, "bin", "vardenne-runtime")
        runtime.parent.mkdir()
        runtime.write_text(f"#!{sys.executable}\n{shows_mask}"
                           "import os, signal\n"
                           "sys.stdout.flush()\n"
                           "os.kill(os.getpid(), signal.SIGTERM)\n"
                           "os.execv(sys.argv[1], sys.argv[1:])\n")
        runtime.chmod(0o755)
        user = os.path.join(self.state, "user")
        cases = [
            ("the runtime", [str(runtime), os.environ["VARDENNE_RUNTIME_PATH"], os.environ["SPIN_BOOT"], "--cpu-only",
                             "--app0", os.environ["SPIN_APP0"], "--user", user],
             [f"held back {[int(s) for s in quit_signals]}\n",
              "Runtime: SIGTERM (a quit request): the run ends as for a closed window\n"]),
            ("another program", [sys.executable, "-c", shows_mask], ["held back []\n"]),
        ]
        for what, command, expected in cases:
            with self.subTest(what):
                write_fixture(self.state, {"session": {"command": command}})
                worker = Worker(self.state)
                lines, done = worker.session("play")
                self.assertEqual(done, [0, "play", False], lines)
                for line in expected:
                    self.assertIn(line, lines)
                self.assertEqual(worker.close(), 0)

    def test_the_game_it_starts_keeps_the_saves_it_was_started_on(self):
        # Play hands the runtime it starts no lock: the runtime takes the keeper of the saves
        # itself, plays on them and keeps them after its worker is gone: the worker of another
        # state folder whose savedata leads to them refuses to restore them until the game has
        # ended.
        saves = Path(self.state, "savedata")
        (saves / "1").mkdir(parents=True)
        command = [os.environ["VARDENNE_RUNTIME_PATH"], os.environ["SPIN_BOOT"], "--cpu-only", "--app0",
                   os.environ["SPIN_APP0"], "--user", self.state]
        write_fixture(self.state, {"session": {"command": command}})
        worker = Worker(self.state)
        self.assertIsNone(worker.call("session.start", {"mode": "play"})[1])
        lines = []
        while not any("Entering original x86-64 code" in line for line in lines):
            message = json.loads(worker.process.stdout.readline())
            self.assertNotEqual(message.get("event"), "done", "".join(lines))
            if message.get("event") == "line":
                lines.append(message["data"])
        other = tempfile.TemporaryDirectory()
        self.addCleanup(other.cleanup)
        Path(other.name, "savedata").symlink_to(saves)
        Path(other.name, "backups", "20260101-120000").mkdir(parents=True)
        restore = ("saves.restore", {"name": "20260101-120000", "confirmed": True})
        second = Worker(other.name)
        self.assertEqual(second.call(*restore), (None, "Stop the game before restoring saves."))
        worker.process.kill()
        worker.process.wait()
        for stream in (worker.process.stdin, worker.process.stdout, worker.process.stderr):
            stream.close()
        self.assertEqual(second.call(*restore), (None, "Stop the game before restoring saves."))
        # The game ends (its worker is gone: it is found by its command line); then the restore
        # goes through.
        def command_line(pid):
            with contextlib.suppress(OSError):
                return Path("/proc", pid, "cmdline").read_bytes().split(b"\0")[:-1]
        game = [int(pid) for pid in os.listdir("/proc")
                if pid.isdigit() and command_line(pid) == [os.fsencode(a) for a in command]]
        self.assertEqual(len(game), 1)
        os.kill(game[0], signal.SIGKILL)
        deadline = time.monotonic() + 30
        while second.call(*restore)[1] is not None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(sorted(os.listdir(saves)), [])
        self.assertEqual(second.close(), 0)

    def test_a_part_of_the_player_state_that_cannot_be_read_is_reported_on_its_own(self):
        # A second user without root on the first one's installation: each part of the player
        # state unreadable in turn. The state still comes, with that part's own error, and the
        # game still starts; only what needs the part fails, naming it.
        state = Path(self.state)
        title = state / "trophies" / "TLID40517"
        store = title / "NPWR48213_00" / "user-1" / "unlocks.txt"
        store.parent.mkdir(parents=True)
        store.write_bytes(trophy_record())
        for folder in ("savedata", "backups", "cache"):
            (state / folder).mkdir()
            (state / folder / "kept").write_text("kept")
        settings = state / "settings.json"
        settings.write_text('{"frame_rate": 120}')
        write_fixture(self.state, {"session": {"command": [sys.executable, "-c", "print('game running')"]}})
        denied = "cannot be read: Permission denied"
        cases = [
            # (what, made unreadable, member with the error, its text)
            ("trophies", state / "trophies", "trophy_error", f"The trophy records in {state / 'trophies'} {denied}"),
            ("a title's trophies", title, "trophy_error", f"The trophy record {store} {denied}"),
            ("unlocks.txt", store, "trophy_error", f"The trophy record {store} {denied}"),
            ("save data", state / "savedata", "saves_error", f"The save data in {state / 'savedata'} {denied}"),
            ("save backups", state / "backups", "saves_error", f"The save backups in {state / 'backups'} {denied}"),
            ("settings", settings, "settings_error", f"The settings file {settings} {denied}. The defaults are shown"),
            ("pipeline cache", state / "cache", None, None),
        ]
        for what, path, member, text in cases:
            with self.subTest(what):
                path.chmod(0)
                try:
                    worker = Worker(self.state, unprivileged=True)
                    state_now, error = worker.call("state.get")
                    self.assertIsNone(error)
                    for name in ("trophy_error", "saves_error", "settings_error"):
                        if name == member:
                            self.assertTrue(state_now[name].startswith(text), state_now[name])
                        else:
                            self.assertEqual(state_now[name], "", name)
                    self.assertEqual(state_now["settings"]["frame_rate"], 60 if member == "settings_error" else 120)
                    if member == "settings_error":
                        # Nothing may overwrite settings that could not be read.
                        self.assertEqual(worker.call("settings.set", {"values": {"frame_rate": 90}}),
                                         (None, f"Permission denied: {settings}"))
                    if path.name == "cache":
                        self.assertEqual(worker.call("cache.clear", {"confirmed": True}),
                                         (None, f"The shader cache in {path} cannot be cleared: Permission denied"))
                    lines, done = worker.session("play")
                    self.assertEqual((lines, done), (["game running\n"], [0, "play", False]), "the game starts")
                    self.assertEqual(worker.close(), 0)
                finally:
                    path.chmod(0o700 if path.is_dir() else 0o600)
        self.assertEqual(settings.read_text(), '{"frame_rate": 120}')

    def test_a_stored_value_of_another_kind_is_not_used(self):
        # A settings file edited by hand or by another program: a value of another kind than its
        # setting's never reaches what uses it (a path that is a number or holds a NUL ended the
        # worker, and with it every later request). The state still comes with the other values
        # and names the value; saving that setting replaces it.
        game = Path(self.state, "game")
        (game / "sce_sys").mkdir(parents=True)
        (game / "sce_sys" / "param.sfo").write_bytes(b"\0PSF")
        write_fixture(self.state, {"session": {"command": [sys.executable, "-c", "print('game running')"]}})
        settings = Path(self.state, "settings.json")
        cases = [
            # (stored, the key of another kind, the value that replaces it)
            ({"game_dir": 7, "frame_rate": 120}, "game_dir", str(game)),
            ({"game_dir": "/games/a\0b", "frame_rate": 120}, "game_dir", str(game)),
            ({"game_dir": str(game), "frame_rate": "120"}, "frame_rate", 90),
            ({"game_dir": str(game), "automatic_updates": "no"}, "automatic_updates", False),
            ({"game_dir": str(game), "ui_language": ["de"]}, "ui_language", "de"),
        ]
        for stored, key, value in cases:
            with self.subTest(stored=stored):
                settings.write_text(json.dumps(stored))
                worker = Worker(self.state)
                state, error = worker.call("state.get")
                self.assertIsNone(error)
                self.assertEqual(state["settings_error"],
                                 f"The settings file {settings} holds values of another kind for: {key}. "
                                 "Their defaults are shown until they are changed.")
                default = next(f["default"] for f in state["fields"] if f["key"] == key)
                self.assertEqual(state["settings"][key], default)
                for other, kept in stored.items():
                    if other != key:
                        self.assertEqual(state["settings"][other], kept)
                self.assertEqual(worker.session("verify")[1][0], 1 if key == "game_dir" else 0)
                state, error = worker.call("settings.set", {"values": {key: value}})
                self.assertEqual((state["settings_error"], state["settings"][key], error), ("", value, None))
                self.assertEqual(worker.session("verify")[1], [0, "verify", False])
                self.assertEqual(worker.close(), 0)

    def test_a_binding_changes_only_its_button(self):
        # Two launchers, both started before either change, each change one button: both are
        # kept. Null gives a button back its default.
        write_fixture(self.state, {
            "fields": [{"key": "pad", "kind": "bindings", "label": "Buttons", "page": "controls", "default": {},
                        "available": True, "buttons": [{"id": b, "label": b, "default": []} for b in ("cross", "circle")],
                        "choices": [{"value": v, "label": v, "available": True} for v in ("key:q", "key:enter")]}],
            "settings": {"pad": {"circle": "key:q"}}})
        first, second = Worker(self.state), Worker(self.state)
        for worker in (first, second):
            self.assertIsNone(worker.call("state.get")[1])
        state, error = first.call("settings.set", {"values": {"pad": {"cross": "key:q"}}})
        self.assertEqual((state["settings"]["pad"], error), ({"cross": "key:q", "circle": "key:q"}, None))
        state, error = second.call("settings.set", {"values": {"pad": {"circle": "key:enter"}}})
        self.assertEqual((state["settings"]["pad"], error), ({"cross": "key:q", "circle": "key:enter"}, None))
        state, error = first.call("settings.set", {"values": {"pad": {"circle": None}}})
        self.assertEqual((state["settings"]["pad"], error), ({"cross": "key:q"}, None))
        refused = [
            ({"pad": {}}, "pad must be an object of buttons"),
            ({"pad": ["cross"]}, "pad must be an object of buttons"),
            ({"pad": {"square": "key:q"}}, 'pad has no button "square"'),
            ({"pad": {"cross": "key:z"}}, 'pad has no choice "key:z"'),
        ]
        for values, message in refused:
            self.assertEqual(second.call("settings.set", {"values": values}), (None, message))
        for worker in (first, second):
            self.assertEqual(worker.close(), 0)
        with open(os.path.join(self.state, "settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"pad": {"cross": "key:q"}})


if __name__ == "__main__":
    unittest.main()
