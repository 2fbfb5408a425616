#!/usr/bin/env python3
"""Stand-in for vardenne-worker, the program that does the launcher's game work.

It speaks the worker protocol on its standard input and output: one JSON object per line,
requests {"id", "method", "params", "version": 1} in, replies {"version": 1, "id", "result"} or
{"version": 1, "id", "error": {"message"}} and events {"version": 1, "event", "data"} out. It ends
when its input ends.

The state folder is also the game's user folder: its save data is <state-dir>/savedata, its
trophy records are the runtime's stores <state-dir>/trophies/<title>/NPWR48213_00/user-1/
unlocks.txt, and its pipeline cache is <state-dir>/cache.

The state it answers with comes from an optional fixture, <state-dir>/worker-fixture.json:
    {"fields": [...], "pages": [...], "settings": {...}, "state": {...},
     "session": {"command": [program, arg, ...], "verify": [file, ...]}}
"fields" and "pages" replace the built-in ones, "settings" gives starting values, the members
of "state" are returned as they are (timing, patches, trophies...), and "session.command" is
what "session.start" runs to play or prepare (its output becomes "line" events). Verifying runs
no game: it checks that the game folder's sce_sys/param.sfo and the files of "session.verify"
(the runtime and the game's boot file, say) are there and readable. "session.exit_code", when given,
is the code that "done" reports for a session that was not stopped, in place of the command's
own status (a Windows program can end with codes beyond 255). Changed settings are kept in
<state-dir>/settings.json, which every state reads; a change reads it and writes it back under
the lock of <state-dir>/settings.json.lock, so that two workers of one state folder (two
launchers) never lose each other's changes; a binding object names only the buttons it changes
(null gives a button back its default). A part of the player state that cannot be read (the
settings file, the save data or its backups, the trophy records) is reported in the state's
settings_error, saves_error or trophy_error, and the rest of the state still comes; settings
that cannot be read (or that the reader refuses: not JSON, not an object, larger than 1 MiB or
nested more than 32 levels deep) are shown as their defaults and are not overwritten. A stored
value of another kind than its setting's is not used: its default stands in until it is changed,
and settings_error names it. Every change of the player's files (settings, saves, backups, the
shader cache, shortcuts) goes through PlayerFiles (player_files.py, beside this file), which keeps
them whole whenever the worker is ended and whatever another launcher's worker does at the same
time.

Tests make it misbehave through VARDENNE_WORKER_MISBEHAVE, a comma-separated list:
    empty-line        an empty line in place of the first reply
    invalid-json      a line that is not JSON in place of the first reply
    version2          every reply carries version 2
    long-line         before the first reply, one event line of 3 MiB
    late=MS           every reply goes out MS milliseconds after its request came in
    wait-for=PATH     every reply waits until the file PATH exists
    crash=METHOD      a request for METHOD ends the worker with an unhandled exception
    refuse=METHOD     a request for METHOD is answered with an error that names the player data
    reverse=N         replies are held until N are waiting (or 200 ms pass) and sent last first
    error-with-result every reply carries an error next to its result
    stderr=BYTES      that much chatter on standard error at start, ending "end of chatter"
    exit=STATUS       exit with that status when the first request comes in, without a reply
    grandchild=SEC    at start, leave behind a process that holds standard error for SEC
                      seconds (its id is written there), and exit with status 0
    ignore-eof        keep running after the input ends, until killed (without it, the worker ends
                      when its input ends and a running session has ended)
    echo              answer "test.echo" with {"id": the request id, "params": its params}
    game-ended=CODE   before the first reply, report a game found on the state folder that has
                      ended with CODE: its "started", then its "done"
"""

import argparse
import codecs
import collections
import contextlib
import datetime
import errno
import json
import os
import re
import select
import shlex
import signal
import stat
import subprocess
import sys
import threading
import time

# The worker's own module lies beside it, however it is started: as a program, or loaded by a
# recorder or a test.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from player_files import (PlayerFiles, RequestError, entry_kind, folder_link_problem, open_to_read,  # noqa: E402
                          os_error_text, reason)

PROTOCOL_VERSION = 1
MISBEHAVE_ENV = "VARDENNE_WORKER_MISBEHAVE"
# The variable that tells the runtime it starts on the state folder (its --user) the state folder
# as the worker checked it: "<descriptor>:<device>:<inode>", the descriptor it is open in and its
# identity. The run uses that folder or none, and never makes it.
USER_FOLDER_ENV = "VARDENNE_USER_FD"
LONG_LINE_BYTES = 3 * 1024 * 1024  # more than the line limit and a full pipe together
# The session's output goes to the launcher in pieces: a line each, and a line longer than this
# many bytes in pieces of that many (the piece that ends it with its line feed). Escaped for a
# protocol line (a control character takes six bytes) a piece stays far below the launcher's line
# limit, and no more of a line than this is ever held.
OUTPUT_PIECE_BYTES = 16 * 1024
# The output the state keeps for a page that opens meanwhile: its last pieces, at most these many
# and this many bytes (the state goes in one protocol line too).
KEPT_LOG_PIECES = 100
KEPT_LOG_BYTES = 64 * 1024
# Once the session has ended, what its output still holds is read, this much at most: a program
# that the game or a program before it left behind may hold that output as long as it lives, and
# from there on it is no longer read (the log says so).
REST_BYTES = 1 << 20
# How often a session asks the lock of its user folder (see PlayerFiles.run_held), only while
# that is what it waits for: the game's start, or its end once the program before it has ended.
LOCK_TICK = 0.2
# A program that starts the game and ends at once with 0 (setsid, a launch script that puts the
# game in the background) leaves the game to the session: it is waited for this many seconds to
# take its user folder.
GAME_START = 10.0
# How often an idle worker asks whether a game holds its state folder (one started from a shell,
# another launcher, a worker that was ended meanwhile): followed as a session of its own.
WATCH_TICK = 0.5
# A settings file larger or more deeply nested than these is not one the worker wrote: damaged.
SETTINGS_LIMIT = 1 << 20
SETTINGS_DEPTH = 32

DEFAULT_PAGES = [
    {"id": "home", "title": "Home"},
    {"id": "graphics", "title": "Graphics"},
    {"id": "performance", "title": "Performance"},
    {"id": "controls", "title": "Controls"},
    {"id": "game", "title": "Game"},
    {"id": "achievements", "title": "Achievements"},
    {"id": "system", "title": "System"},
]


def _field(key, kind, label, page, default, **extra):
    field = {"key": key, "kind": kind, "label": label, "description": "", "reason": "",
             "available": True, "default": default, "page": page}
    field.update(extra)
    return field


def _choices(*values):
    return [{"value": v, "label": str(v), "available": True} for v in values]


DEFAULT_FIELDS = [
    _field("game_dir", "directory", "Game folder", "game", ""),
    _field("runtime", "file", "Runtime", "system", ""),
    _field("ui_language", "select", "Interface language", "system", "en", choices=_choices("en", "de")),
    _field("game_language", "select", "Game language", "game", "follow", choices=_choices("follow", "en", "de")),
    _field("display_mode", "select", "Display", "graphics", "windowed",
           choices=_choices("windowed", "borderless", "fullscreen")),
    _field("presentation_filter", "select", "Upscaling", "graphics", "fsr1", choices=_choices("linear", "fsr1")),
    _field("frame_rate", "number", "Game frame rate", "performance", 60, minimum=30, maximum=240, multiple=1),
    _field("aspect_ratio", "select", "Bars", "graphics", "16:9", choices=_choices("16:9", "auto")),
    _field("update_channel", "select", "Update channel", "system", "stable", choices=_choices("stable", "preview")),
    _field("automatic_updates", "boolean", "Check for updates on start", "system", True),
    _field("online_token", "secret", "Online token", "system", ""),
]


# Verifying: every file named on the command line must be a readable file.
VERIFY_FILES = """import os, stat, sys
if len(sys.argv) < 2:
    print("Nothing to verify: choose the game folder first", flush=True)
    sys.exit(1)
missing = 0
for path in sys.argv[1:]:
    try:
        # Without waiting: a named pipe among the files must not hold the verification.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with open(fd, "rb") as f:
            if stat.S_ISDIR(os.fstat(fd).st_mode):
                raise IsADirectoryError(21, "Is a directory")
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(22, "a named pipe, socket or device, not a file")
            f.read(1)
        print(f"ok {path}", flush=True)
    except OSError as e:
        missing += 1
        print(f"missing {path}: {e.strerror}", flush=True)
if missing:
    print(f"{missing} of {len(sys.argv) - 1} files are missing or unreadable", flush=True)
    sys.exit(1)
print(f"All {len(sys.argv) - 1} files verified", flush=True)
"""

# The runtime's trophy store of a title, under the user folder (the state folder here).
TROPHY_SERVICE = "NPWR48213_00"
TROPHY_STORE = os.path.join(TROPHY_SERVICE, "user-1", "unlocks.txt")


def fnv1a64(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def read_trophy_store(path, title):
    """{trophy number: unlock time} of one store; ValueError says how a store is damaged."""
    with open_to_read(path) as f:
        data = f.read(8192)
    if len(data) >= 8192 or b"\0" in data:
        raise ValueError("not a trophy record")
    header = f"VARDENNE-TROPHIES 1 {title} {TROPHY_SERVICE} 1\n".encode("ascii")
    if not data.startswith(header):
        raise ValueError("its header is not this title's")
    lines = data[len(header):].split(b"\n")
    if lines[-1] != b"":
        raise ValueError("its last line is cut")
    unlocked = {}
    signed = len(header)
    for i, line in enumerate(lines[:-1]):
        footer = re.fullmatch(rb"END (\d+) ([0-9a-f]{16})", line)
        if footer:
            if i != len(lines) - 2:
                raise ValueError("lines follow its end")
            if int(footer.group(1)) != len(unlocked) or int(footer.group(2), 16) != fnv1a64(data[:signed]):
                raise ValueError("its count or checksum does not match")
            return unlocked
        entry = re.fullmatch(rb"(\d{1,3}) (\d{1,19})", line)
        if not entry or int(entry.group(1)) > 127 or int(entry.group(2)) == 0 or int(entry.group(1)) in unlocked:
            raise ValueError(f"line {i + 2} is not an unlock")
        unlocked[int(entry.group(1))] = int(entry.group(2))
        signed += len(line) + 1
    raise ValueError("it has no end line")


def nesting(value):
    """How many arrays and objects deep a decoded JSON value goes (0 for a plain value)."""
    deepest, stack = 0, [(value, 0)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, (dict, list)):
            depth += 1
            deepest = max(deepest, depth)
            stack += [(child, depth) for child in (item.values() if isinstance(item, dict) else item)]
    return deepest


def value_fits(kind, value):
    """Whether a stored value is of the kind its setting takes (not whether it is allowed)."""
    if kind == "boolean":
        return isinstance(value, bool)
    if kind == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == "bindings":
        return isinstance(value, dict)
    if kind == "order":
        return isinstance(value, list)
    if kind == "select":
        return isinstance(value, (str, int, float))
    return value is None or isinstance(value, str) and "\0" not in value  # a folder, a file, a text


def desktop_folder():
    """The desktop folder as the desktop's user-dirs file names it, else ~/Desktop."""
    home = os.path.expanduser("~")
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
    try:
        with open(os.path.join(config, "user-dirs.dirs"), encoding="utf-8") as f:
            for line in f:
                m = re.fullmatch(r'\s*XDG_DESKTOP_DIR="(.*)"\s*', line)
                if m:
                    return m.group(1).replace("$HOME", home, 1).replace('\\"', '"')
    except OSError:
        pass
    return os.path.join(home, "Desktop")


def desktop_exec(argv):
    """The Exec value of a desktop entry that runs `argv`: each argument quoted (with the double
    quote, backquote, dollar sign and backslash escaped inside the quotes) and its % doubled, then
    escaped as every string value is."""
    quoted = ('"' + re.sub(r'([\\"`$])', r"\\\1", arg).replace("%", "%%") + '"' for arg in argv)
    return desktop_string(" ".join(quoted))


def desktop_string(text):
    """A desktop entry's string value: backslashes and control characters escaped."""
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t").replace("\r", "\\r")


def trophy_link(link):
    """Why a link in the trophy store's tree is not followed, for a line."""
    return (f"{link} is a link to {os.readlink(link)}; the trophy store is kept only in real folders: put what it "
            "leads to back in the link's place")


def game_folder_problem(game_dir):
    """Why the folder cannot be the game folder (it must hold a readable sce_sys/param.sfo), or
    None when it can."""
    if not os.path.isdir(game_dir):
        return "game folder does not exist"
    try:
        with open_to_read(os.path.join(game_dir, "sce_sys", "param.sfo")):
            pass
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        return "sce_sys/param.sfo is missing from the game folder"
    except OSError as e:
        return f"sce_sys/param.sfo cannot be read in the game folder: {e.strerror}"
    return None


def not_started(restored, error):
    """The answer to a Play whose restore of the backup `restored` took effect, when the game
    could not be started on it (`error`)."""
    return RequestError(f"The saves were restored from the backup {restored}, but the game was not started: "
                        f"{error if isinstance(error, RequestError) else os_error_text(error)}")


@contextlib.contextmanager
def quit_signals_held_for(command):
    """While in it, this thread (whose signal mask a program it starts inherits) holds the quit
    signals back when `command` runs the runtime. The runtime takes them from its first instant
    on, and one that was held back comes through there: a stop that comes while the system loader
    still maps it ends the run in order. Other programs start as they are."""
    if os.path.basename(command[0]) != "vardenne-runtime":
        yield
        return
    quit_signals = {signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM}
    before = signal.pthread_sigmask(signal.SIG_BLOCK, quit_signals)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


class SessionLog:
    """The session's log: a copy of the game's output, which the game never waits on nor ends
    with. A write that the drive refuses (it is full, or was taken out) stops the copy there: the
    log says so at that place where that still fits, and write tells it once, for the launcher."""

    NOTE = "the session log stopped here"

    def __init__(self, path):
        self.path = path
        # Unbuffered: what is written is written at once, and nothing is left to fail at the close.
        self.file = open(path, "xb", buffering=0)
        self.line_ends = True  # whether what the log holds ends with a whole line

    def write(self, data):
        """Copies the bytes into the log; the text that says where the log stopped when this
        write stopped it, else None."""
        if self.file is None:
            return None
        try:
            rest = memoryview(data)
            while rest:
                written = self.file.write(rest)
                if not written:
                    raise OSError(errno.EIO, "nothing could be written")
                self.line_ends = rest[written - 1] == ord("\n")
                rest = rest[written:]
            return None
        except OSError as e:
            note = f"{self.NOTE}: {reason(e)}: {self.path}"
            with contextlib.suppress(OSError):
                self.file.write(("" if self.line_ends else "\n").encode() + f"vardenne-worker: {note}\n".encode())
            self.close()
            return note

    def close(self):
        if self.file is not None:
            with contextlib.suppress(OSError):
                self.file.close()
            self.file = None


class OutputPieces:
    """Cuts the session's output, as it is read, into the pieces it is sent in (see
    OUTPUT_PIECE_BYTES): each ends at a line feed, or is a line's next OUTPUT_PIECE_BYTES bytes.
    Their text is decoded across pieces, so that a character cut between two comes whole."""

    def __init__(self):
        self.held = b""  # the start of a line whose end has not come yet
        self.decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")

    def take(self, data):
        """The pieces that are whole once `data` (bytes that follow what came) is added, as
        (bytes, text)."""
        data, pieces, start = self.held + data, [], 0
        while True:
            end = data.find(b"\n", start, start + OUTPUT_PIECE_BYTES)
            if end >= 0:
                end += 1
            elif len(data) - start >= OUTPUT_PIECE_BYTES:
                end = start + OUTPUT_PIECE_BYTES
            else:
                break
            pieces.append(self.piece(data[start:end]))
            start = end
        self.held = data[start:]
        return pieces

    def rest(self):
        """The last piece, once the output has ended (empty bytes when nothing is left)."""
        data, self.held = self.held, b""
        return data, self.decoder.decode(data, final=True)

    def piece(self, data):
        return data, self.decoder.decode(data)


class KeptOutput:
    """The session's last pieces of output that the state holds: at most KEPT_LOG_PIECES of them,
    and KEPT_LOG_BYTES bytes (UTF-8) of text together."""

    def __init__(self):
        self.pieces = collections.deque()
        self.size = 0

    def add(self, text):
        self.pieces.append(text)
        self.size += len(text.encode())
        while len(self.pieces) > KEPT_LOG_PIECES or self.size > KEPT_LOG_BYTES:
            self.size -= len(self.pieces.popleft().encode())


class Misbehaviour:
    def __init__(self, text):
        self.flags = set()
        self.values = {}
        for item in filter(None, (part.strip() for part in (text or "").split(","))):
            name, _, value = item.partition("=")
            if value:
                self.values[name] = value if name in ("wait-for", "crash", "refuse") else int(value)
            else:
                self.flags.add(name)

    def __contains__(self, name):
        return name in self.flags or name in self.values

    def value(self, name):
        return self.values.get(name)


class Worker:
    def __init__(self, state_dir, root, misbehave):
        # The state folder the launcher names, and the links on the way to it, are resolved once:
        # from here on the worker works in the real folder. Named through a link that leads
        # nowhere (its drive is not connected), it is refused until that is put right: nothing is
        # made in its place.
        named = os.path.abspath(state_dir)
        self.state_dir = os.path.realpath(named)
        self.root = os.path.abspath(root)
        self.misbehave = misbehave
        self.out_lock = threading.Lock()
        self.lock = threading.RLock()  # state, settings and the session
        self.requests_seen = 0
        self.held = []
        self.held_timer = None
        self.session = None
        self.closed = threading.Event()  # set: the watch of the state folder ends (see watch_runs)
        self.last_exit = None
        self.logs = KeptOutput()
        self.logfile = ""
        fixture_path = os.path.join(self.state_dir, "worker-fixture.json")
        self.fixture = {}
        if os.path.exists(fixture_path):
            with open(fixture_path, encoding="utf-8-sig") as f:
                self.fixture = json.load(f)
        self.fields = self.fixture.get("fields", DEFAULT_FIELDS)
        self.pages = self.fixture.get("pages", DEFAULT_PAGES)
        self.settings_path = os.path.join(self.state_dir, "settings.json")
        self.files = PlayerFiles(self.state_dir, self.say, named, self.root)
        self.files.recover_at_start()

    # Output.

    def write_line(self, data):
        with self.out_lock:
            sys.stdout.buffer.write(data + b"\n")
            sys.stdout.buffer.flush()

    def send(self, message):
        self.write_line(json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))

    def event(self, name, data=None):
        self.send({"version": PROTOCOL_VERSION, "event": name, "data": data})

    def say(self, text):
        """One line of what the worker did on its own with the player's files, among the output."""
        self.event("line", f"vardenne-worker: {text}\n")

    def reply(self, request_id, result=None, error=None):
        message = {"version": 2 if "version2" in self.misbehave else PROTOCOL_VERSION, "id": request_id}
        if error is not None:
            message["error"] = {"message": error}
            if "error-with-result" in self.misbehave:
                message["result"] = result if result is not None else {}
        else:
            message["result"] = result
            if "error-with-result" in self.misbehave:
                message["error"] = {"message": "error beside a result"}
        delay = self.misbehave.value("late")
        gate = self.misbehave.value("wait-for")
        if delay:
            threading.Timer(delay / 1000.0, self.send, (message,)).start()
        elif gate:
            threading.Thread(target=self.send_when_present, args=(gate, message), daemon=True).start()
        elif self.misbehave.value("reverse"):
            self.hold(message)
        else:
            self.send(message)

    def send_when_present(self, path, message):
        while not os.path.exists(path):
            time.sleep(0.02)
        self.send(message)

    def hold(self, message):
        with self.out_lock:
            self.held.append(message)
            full = len(self.held) >= self.misbehave.value("reverse")
            if self.held_timer is None and not full:
                self.held_timer = threading.Timer(0.2, self.release_held)
                self.held_timer.start()
        if full:
            self.release_held()

    def release_held(self):
        with self.out_lock:
            held, self.held = self.held, []
            if self.held_timer is not None:
                self.held_timer.cancel()
                self.held_timer = None
        for message in reversed(held):
            self.send(message)

    # State.

    def defaults(self):
        return {f["key"]: f.get("default") for f in self.fields}

    def unsaved_settings(self):
        """The settings before any change: the defaults with the fixture's starting values."""
        values = self.defaults()
        values.update(self.fixture.get("settings", {}))
        return values

    def settings(self):
        return self.stored_settings()[0]

    def stored_settings(self):
        """The settings as stored, and the keys of the stored values that are of another kind
        than their setting's (say, a number for the game folder): those are never used, their
        defaults stand in for them until they are changed."""
        values = self.unsaved_settings()
        kinds = {f["key"]: f.get("kind") for f in self.fields}
        unfit = []
        for key, value in self.read_saved().items():
            if key in kinds and not value_fits(kinds[key], value):
                unfit.append(key)
            else:
                values[key] = value
        return values, sorted(unfit)

    def backups(self):
        """The backups' names: the folders there (a link to one too); a copy under way (or cut
        short) is hidden and not one of them, and neither is what is no folder."""
        folder = self.files.backups
        if not os.path.isdir(folder):
            return []
        return sorted(n for n in os.listdir(folder)
                      if not n.startswith(".") and os.path.isdir(os.path.join(folder, n)))

    def game(self, settings):
        game_dir = settings.get("game_dir") or ""
        if not game_dir:
            return {"ready": False, "message": "Choose your extracted game folder", "experimental": False,
                    "metadata": {}}
        problem = game_folder_problem(game_dir)
        if problem:
            return {"ready": False, "message": problem, "experimental": False, "metadata": {}}
        game = {"ready": True, "message": "", "experimental": False, "metadata": {}}
        game.update(self.fixture.get("game", {}))
        return game

    def trophies(self):
        """The unlocks of the runtime's trophy stores in the state folder, and what is wrong with
        the stores (or their folders) that cannot be read. A state folder that is gone has none:
        what stands at its path now is not the player's."""
        root = os.path.join(self.state_dir, "trophies")
        unlocked, errors = {}, []
        gone = self.files.gone()
        if gone:
            return [], gone
        if os.path.islink(root):
            return [], f"The trophy records in {root} cannot be read: {trophy_link(root)}"
        try:
            titles = sorted(os.listdir(root))
        except FileNotFoundError:
            titles = []
        except OSError as e:
            titles = []
            errors.append(f"The trophy records in {root} cannot be read: {e.strerror}")
        for title in titles:
            path = os.path.join(root, title, TROPHY_STORE)
            parts = [title] + TROPHY_STORE.split(os.sep)
            link = next((p for p in (os.path.join(root, *parts[:n]) for n in range(1, len(parts) + 1))
                         if os.path.islink(p)), None)
            if link:
                errors.append(f"The trophy record {path} cannot be read: {trophy_link(link)}")
                continue
            try:
                unlocked.update(read_trophy_store(path, title))
            except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
                continue  # no store of this title (yet)
            except OSError as e:
                errors.append(f"The trophy record {path} cannot be read: {e.strerror}")
            except ValueError as e:
                errors.append(f"The trophy record {path} is damaged: {e}")
        return [{"id": n, "unlocked_at": t} for n, t in sorted(unlocked.items())], "; ".join(errors)

    def saves_error(self):
        """What keeps the save data or its backups from being read; empty when nothing does."""
        problem = self.files.state_problem()
        if problem:
            return problem
        for folder, what in ((self.files.saves, "The save data"), (self.files.backups, "The save backups")):
            problem = folder_link_problem(folder)
            if problem:
                return f"{what} cannot be reached: {problem}"
            try:
                os.listdir(folder)
            except FileNotFoundError:
                pass
            except OSError as e:
                return f"{what} in {folder} cannot be read: {e.strerror}"
        return ""

    def state(self):
        """The whole state. A part of the player state that cannot be read is reported in its
        own member (settings_error, saves_error, trophy_error) instead of failing the state."""
        with self.lock:
            unreadable = False
            try:
                settings, unfit = self.stored_settings()
                settings_error = "" if not unfit else \
                    f"The settings file {self.settings_path} holds values of another kind for: {', '.join(unfit)}. " \
                    "Their defaults are shown until they are changed."
            except (OSError, RequestError) as e:
                settings, unreadable = self.unsaved_settings(), True
                why = f"The settings file {self.settings_path} cannot be read: {e.strerror}" \
                    if isinstance(e, OSError) else str(e)
                settings_error = f"{why}. The defaults are shown" + (
                    "; the next change of the settings moves it aside." if getattr(e, "stray", False) else
                    ", and changes cannot be saved until it can be read.")
            if self.files.state_problem():
                settings, unreadable = self.unsaved_settings(), True
                settings_error = (f"{self.files.state_problem()}. The defaults are shown, and changes cannot be saved "
                                  "until it can be reached.")
            trophies, trophy_error = self.trophies()
            saves_error = self.saves_error()
            game = self.game(settings)
            if unreadable and not settings.get("game_dir"):
                game["message"] = "The game folder is not known while the settings cannot be read."
            state = {
                "settings": settings,
                "settings_error": settings_error,
                "fields": self.fields,
                "pages": self.pages,
                "translations": {},
                "languages": {"en": "English", "de": "Deutsch"},
                "busy": self.busy(),
                "last_exit": self.last_exit,
                "logs": list(self.logs.pieces),
                "logfile": self.logfile,
                "backups": [] if saves_error else self.backups(),
                "saves_dir": self.files.saves,
                # Set-aside saves that wait for room among the backups are said beside the rest.
                "saves_error": "; ".join(filter(None, [saves_error] + [
                    why for old, why in sorted(self.files.stuck.items()) if os.path.lexists(old)])),
                "state_dir": self.state_dir,
                "game": game,
                "trophies": trophies,
                "trophy_error": trophy_error,
            }
            state.update(self.fixture.get("state", {}))
            return state

    def read_saved(self):
        """The changed settings as the file holds them now (another worker may have written it).
        A file that is not settings as the worker writes them (not JSON, not an object, larger or
        more deeply nested than settings ever are, not a plain file) is refused as damaged."""
        damaged = f"The settings file {self.settings_path} is damaged"
        with contextlib.suppress(FileNotFoundError):
            info = os.lstat(self.settings_path)
            if not stat.S_ISREG(info.st_mode) and not stat.S_ISLNK(info.st_mode):
                # No file, and no link: a change of the settings moves it aside (change_saved).
                refused = RequestError(f"The settings file {self.settings_path} is "
                                       f"{entry_kind(self.settings_path, info)}")
                refused.stray = True
                raise refused
        try:
            # Without waiting: a pipe in the file's place must not hold the worker. A link there is
            # not followed: the settings are the player's data, kept in their own place.
            fd = os.open(self.settings_path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            return {}
        except OSError as e:
            if e.errno == errno.ELOOP and os.path.islink(self.settings_path):
                raise RequestError(f"The settings file {self.settings_path} is a link to "
                                   f"{os.readlink(self.settings_path)}, which is not followed where the settings "
                                   "belong; put the file itself in its place")
            raise
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise RequestError(f"{damaged}: it is not a file")
            with open(fd, "rb", closefd=False) as f:
                data = f.read(SETTINGS_LIMIT + 1)
        finally:
            os.close(fd)
        if len(data) > SETTINGS_LIMIT:
            raise RequestError(f"{damaged}: it is larger than {SETTINGS_LIMIT // 1024} KiB")
        try:
            saved = json.loads(data.decode("utf-8"))
        except ValueError as e:
            raise RequestError(f"{damaged}: {e}")
        except RecursionError:
            saved = None
        if saved is None or nesting(saved) > SETTINGS_DEPTH:
            raise RequestError(f"{damaged}: it is nested more than {SETTINGS_DEPTH} levels deep")
        if not isinstance(saved, dict):
            raise RequestError(f"The settings file {self.settings_path} does not hold an object")
        return saved

    def change_saved(self, change):
        """Reads the changed settings, lets `change` edit them and writes them back, all under
        the settings lock: a change never overwrites one that it did not read."""
        self.files.make_state()
        lock = self.files.open_lock_file(self.settings_path + ".lock")
        try:
            # A drive that keeps no locks leaves the settings unlocked, after a line.
            self.files.flock_within(lock, self.settings_path + ".lock", time.monotonic() + self.files.CHANGE_WAIT,
                                    self.files.change_busy("saving the settings"))
            self.files.clear_file_place(self.settings_path)
            saved = self.read_saved()
            change(saved)
            data = json.dumps(saved, indent=2, sort_keys=True).encode("utf-8")
            try:
                self.files.remove_temporaries(self.settings_path)  # no other writer holds the lock
                self.files.write_file(self.settings_path, data)
            except OSError as e:
                raise RequestError(f"The settings cannot be saved in {self.settings_path}: {reason(e)}")
        finally:
            os.close(lock)

    def busy(self):
        """Whether a session runs, or a game holds the state folder (runtime.lock), whoever
        started it."""
        return self.session is not None or self.files.run_held()

    def check_idle(self, what, runs=True):
        """Refuses with `what` while a session runs, and (with `runs`) while a game holds the
        state folder."""
        if self.session is not None or runs and self.files.run_held():
            raise RequestError(what)

    # Methods.

    def method_state_get(self, params):
        return self.state()

    def check_value(self, key, value):
        field = next((f for f in self.fields if f["key"] == key), None)
        if field is None:
            raise RequestError(f"unknown setting: {key}")
        if not field.get("available", True):
            raise RequestError(f"{field.get('label', key)} is not available")
        if nesting(value) >= SETTINGS_DEPTH:
            raise RequestError(f"{key} is nested too deeply")  # the settings file could not be read back
        kind = field.get("kind")
        if kind == "boolean":
            if not isinstance(value, bool):
                raise RequestError(f"{key} must be true or false")
        elif kind == "number":
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise RequestError(f"{key} must be a number")
            if "minimum" in field and value < field["minimum"] or "maximum" in field and value > field["maximum"]:
                raise RequestError(f"{key} is out of range")
        elif kind == "select":
            if value not in [c.get("value") for c in field.get("choices", [])]:
                raise RequestError(f"{key} has no choice {json.dumps(value)}")
        elif kind == "bindings":
            # Buttons to change: each to one of the choices, or null for its default.
            if not isinstance(value, dict) or not value:
                raise RequestError(f"{key} must be an object of buttons")
            buttons = [b.get("id") for b in field.get("buttons", [])]
            choices = [c.get("value") for c in field.get("choices", [])]
            for button, choice in value.items():
                if buttons and button not in buttons:
                    raise RequestError(f"{key} has no button {json.dumps(button)}")
                if choice is not None and choices and choice not in choices:
                    raise RequestError(f"{key} has no choice {json.dumps(choice)}")
        elif kind == "order":
            if not isinstance(value, list):
                raise RequestError(f"{key} must be a list")
        elif not isinstance(value, str):
            raise RequestError(f"{key} must be a text")
        if key == "game_dir" and value:
            problem = game_folder_problem(value)
            if problem:
                raise RequestError(problem)

    def method_settings_set(self, params):
        values = params.get("values")
        if not isinstance(values, dict) or not values:
            raise RequestError("values must be a non-empty object")
        with self.lock:
            self.check_idle("Settings are locked while a session runs.")
            for key, value in values.items():
                self.check_value(key, value)
            self.change_saved(lambda saved: self.apply_values(saved, values))
        return self.state()

    def apply_values(self, saved, values):
        """Sets the values in the changed settings as read under the settings lock. A binding
        object changes only the buttons it names (null gives a button back its default), so
        that two launchers changing two buttons keep both."""
        for key, value in values.items():
            field = next(f for f in self.fields if f["key"] == key)
            if field.get("kind") == "bindings":
                base = saved.get(key, self.unsaved_settings().get(key))
                merged = dict(base) if isinstance(base, dict) else {}
                for button, choice in value.items():
                    if choice is None:
                        merged.pop(button, None)
                    else:
                        merged[button] = choice
                value = merged
            saved[key] = value

    def method_settings_reset(self, params):
        page = params.get("page")
        if page not in [p.get("id") for p in self.pages]:
            raise RequestError("unknown settings page")
        with self.lock:
            self.check_idle("Settings are locked while a session runs.")
            keys = [field["key"] for field in self.fields if field.get("page") == page]
            self.change_saved(lambda saved: [saved.pop(key, None) for key in keys])
        return self.state()

    def backup_path(self, name):
        # Backups on a drive that is not connected are said to be out of reach, not unknown.
        self.files.reach(self.files.backups, "The save backups")
        if not isinstance(name, str) or name not in self.backups():
            raise RequestError("unknown save backup")
        return os.path.join(self.files.backups, name)

    def method_saves_backup(self, params):
        with self.lock, self.changing("Stop the game before backing up saves."):
            return {"path": self.files.backup_saves()}

    def take_saves(self, params, what, source_of):
        """Backs up the current saves, then replaces them from `source_of(params)`."""
        if params.get("confirmed") is not True:
            raise RequestError(f"{what.capitalize()} needs confirmation.")
        with self.lock, self.changing(f"Stop the game before {what}."):
            self.files.take_saves(source_of(params))
        return self.state()

    def method_saves_restore(self, params):
        return self.take_saves(params, "restoring saves", lambda p: self.backup_path(p.get("name")))

    def method_saves_import(self, params):
        def folder(p):
            path = p.get("path")
            if not isinstance(path, str) or "\0" in path or not os.path.isdir(path):
                raise RequestError("the save folder does not exist")
            # The folder the player names is taken as it is: the links on the way to it resolved.
            return os.path.realpath(path)
        return self.take_saves(params, "importing saves", folder)

    def method_cache_clear(self, params):
        if params.get("confirmed") is not True:
            raise RequestError("Clearing the shader cache needs confirmation.")
        # The cache is the state folder's own: a game of another state folder that shares only the
        # saves leaves it to be cleared, and one on this state folder refuses.
        with self.lock, self.changing("Stop the game before clearing the shader cache.", saves=False):
            # A cache folder that is a link is the player's own: it stays, and what it holds goes.
            cache = os.path.join(self.state_dir, "cache")
            self.files.reach(cache, "The shader cache")
            try:
                if os.path.islink(cache):
                    with os.scandir(cache) as entries:
                        for entry in list(entries):
                            self.files.remove(entry.path)
                else:
                    self.files.remove(cache)
            except OSError as e:
                raise RequestError(f"The shader cache in {cache} cannot be cleared: {reason(e)}")
        return self.state()

    def write_shortcut(self, folder, name, text, mode=0o600):
        path = os.path.join(folder, name)
        self.files.write_file(path, text.encode("utf-8"), mode)
        return {"path": path}

    def state_arguments(self):
        """What a shortcut passes on so that its game plays on this launcher's state folder, as the
        launcher named it: nothing for the installation's own, which is every launcher's default."""
        named = self.files.named
        return [] if named == os.path.join(self.root, "user", "vardenne") else ["--state-dir", named]

    def method_shortcut_create(self, params):
        # On the desktop, runnable (desktops trust only launchers that may be run).
        play = os.path.join(self.root, "Play Vardenne.exe")
        desktop = desktop_folder()
        os.makedirs(desktop, mode=0o700, exist_ok=True)
        return self.write_shortcut(desktop, "Vardenne.desktop",
                                   "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vardenne\n"
                                   f"Exec={desktop_exec([play] + self.state_arguments())}\n"
                                   f"Path={desktop_string(self.root)}\nTerminal=false\n", 0o755)

    def method_steam_add(self, params):
        folder = os.path.join(self.state_dir, "shortcuts")
        self.files.make_state()
        self.files.make_folder(folder, "The shortcuts folder cannot be reached")
        self.files.clear_file_place(os.path.join(folder, "steam-shortcut.json"))
        entry = {"AppName": "Vardenne", "Exe": os.path.join(self.root, "Play Vardenne.exe")}
        if self.state_arguments():
            entry["LaunchOptions"] = shlex.join(self.state_arguments())
        return self.write_shortcut(folder, "steam-shortcut.json", json.dumps(entry))

    def method_updates_preflight(self, params):
        with self.lock:
            self.check_idle("Stop the game before installing an update.")
        return {}

    def method_test_echo(self, params):
        if "echo" not in self.misbehave:
            raise RequestError("unknown method: test.echo")
        return {"params": params}  # the request id is added by handle

    # Sessions.

    def changing(self, refusal, saves=True):
        """The locks of a change of what a game uses, for a block: refused with `refusal` while a
        game runs, this worker's or another launcher's (see PlayerFiles.changing for `saves`)."""
        self.check_idle(refusal)
        return self.files.changing(refusal, saves=saves)

    def method_session_start(self, params):
        mode = params.get("mode")
        if mode not in ("play", "verify", "prepare"):
            raise RequestError("unknown session mode")
        restore = mode == "play" and params.get("backup") is not None
        if restore and params.get("confirmed") is not True:
            raise RequestError("Restoring a save backup needs confirmation.")
        with self.lock:
            # A game that no session of this worker's started (found on the state folder) is
            # answered as the lock it holds is.
            if self.session is not None and self.session["process"] is None:
                raise RequestError("Vardenne is already running or being prepared")
            self.check_idle("A session is already running.", runs=False)
            self.check_idle("Vardenne is already running or being prepared")
            # The player-state lock is taken as for a change of the saves, and what a change cut
            # short left is put right before the game sees them; the lock stays for the session.
            # What a failed start took (the lock, the log file) is given back on every way out, so
            # that the next start, once the cause is fixed, finds them free.
            restored = None
            try:
                with self.files.changing("Vardenne is already running or being prepared", keep=True) as lock_fd:
                    if restore:
                        self.files.take_saves(self.backup_path(params.get("backup")))
                        restored = params.get("backup")
                    elif mode == "play":
                        # A game started without its saves (their link leads nowhere) would find none.
                        self.files.reach(self.files.saves, "The save data")
            except RequestError as e:
                if restored is None:
                    raise
                raise not_started(restored, e)
            # The game takes the keeper of the saves itself; their place stays locked until it has,
            # so that no other launcher's change of them comes between the two.
            place, self.files.handed_place = self.files.handed_place, None
            log = None
            try:
                command = self.session_command(mode)
                logs_dir = os.path.join(self.state_dir, "logs")
                self.files.make_folder(logs_dir, f"cannot write the session log in {logs_dir}")
                try:
                    logfile = os.path.join(logs_dir, datetime.datetime.now().strftime("session-%Y%m%d-%H%M%S-%f.log"))
                    log = SessionLog(logfile)
                except OSError as e:
                    raise RequestError(f"cannot write the session log in {logs_dir}: {e.strerror}")
                env = dict(os.environ, VARDENNE_SESSION_MODE=mode, VARDENNE_STATE_DIR=self.state_dir)
                env.pop(MISBEHAVE_ENV, None)
                env.pop(USER_FOLDER_ENV, None)
                # A game on the state folder as its user folder is known by the lock it takes
                # there: the session follows it (see follow).
                watch = self.user_folder_of(command) == self.state_dir
                user = self.files.open_state() if watch else None
                record = None
                if watch:
                    # What the run takes first is there for it to take: its start claims them.
                    self.files.make_run_places()
                    record = self.files.run_record()
                if user is not None:
                    # With its identity beside it: a program between the two may close the number
                    # and open another folder under it.
                    info = os.fstat(user)
                    env[USER_FOLDER_ENV] = f"{user}:{info.st_dev}:{info.st_ino}"
                try:
                    # The state folder is all it is handed: no lock of the worker's reaches the
                    # game, nor what the programs between the two leave behind.
                    with quit_signals_held_for(command):
                        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                   stderr=subprocess.STDOUT, cwd=self.state_dir, env=env,
                                                   start_new_session=True,
                                                   pass_fds=() if user is None else (user,))
                except OSError as e:
                    raise RequestError(f"cannot start the session: {e.strerror}: {command[0]}")
                finally:
                    if user is not None:
                        os.close(user)
            except BaseException as e:
                # A run refused at its start leaves no session log: nothing was written to it.
                if log is not None:
                    log.close()
                    with contextlib.suppress(OSError):
                        os.unlink(logfile)
                for fd in (lock_fd, place):
                    if fd is not None:
                        os.close(fd)
                if restored is not None and isinstance(e, (RequestError, OSError)):
                    raise not_started(restored, e) from None
                raise
            self.session = {"process": process, "mode": mode, "stopped": False, "lock": lock_fd, "place": place,
                            "watch": watch, "before": record and record[0], "game": None}
            self.logs = KeptOutput()
            self.logfile = logfile
            self.event("started", {"mode": mode})
            self.session["thread"] = threading.Thread(target=self.run_session, args=(self.session, log),
                                                      daemon=True)
            self.session["thread"].start()
        return {"logfile": logfile}

    def session_command(self, mode):
        session = self.fixture.get("session", {})
        if mode == "verify":
            # Only the files: the game is not started.
            files = list(session.get("verify", []))
            game_dir = self.settings().get("game_dir") or ""
            if game_dir:
                files.insert(0, os.path.join(game_dir, "sce_sys", "param.sfo"))
            return [sys.executable, "-c", VERIFY_FILES] + files
        return session.get("command") or [
            sys.executable, "-c", "import os; print('session', os.environ['VARDENNE_SESSION_MODE'])"]

    def user_folder_of(self, command):
        """The user folder that a runtime command names (the last --user), links resolved, from
        the state folder it starts in; None when it names none."""
        values = [command[i + 1] for i in range(len(command) - 1) if command[i] == "--user"]
        return os.path.realpath(os.path.join(self.state_dir, values[-1])) if values else None

    def run_session(self, session, log):
        """Follows the session to its end (see follow), writing its output to its log and sending
        it to the launcher, then reports its end and gives back the player-state lock, whatever
        fails on the way."""
        code = 1
        try:
            code = self.follow(session, log)
        finally:
            if log is not None:
                log.close()
            self.give_back_place(session)
            process = session["process"]
            if process is not None:
                process.stdout.close()
                process.wait()
            self.end_session(session, code)

    def end_session(self, session, code):
        """Reports the session's end with `code`, under the worker's lock: its "done" always comes
        before the next session's "started"."""
        with self.lock:
            if session["stopped"] or code == -signal.SIGTERM:
                code = 130
            elif code < 0:
                code = 128 - code
            if not session["stopped"] and session["process"] is not None:
                code = self.fixture.get("session", {}).get("exit_code", code)
            self.last_exit = code
            self.session = None
            if session["lock"] is not None:
                os.close(session["lock"])
            with contextlib.suppress(OSError):
                self.event("done", [code, session["mode"], session["stopped"]])

    def follow(self, session, log):
        """Forwards the session's output until the session has ended, and answers its exit code.

        The session is its program (the process the worker started), followed through its output
        and a process descriptor, and, when the program runs the game on the state folder (its
        --user), the game: known by the lock of its user folder (runtime.lock), whatever started
        it, and by the record beside it (see PlayerFiles.run_record). The session lasts while its
        program lives or its game holds that lock; a program that ended with 0 and no game yet
        is given GAME_START seconds for the game to take it. The exit code is the program's when
        the game ended first (a program between the two that waits for it, setsid -w, sudo), but
        a program that says 0 of a game that failed passes on the game's; else the game's own,
        from its record. The lock is asked every LOCK_TICK seconds, and only while that is what
        the session waits for."""
        process = session["process"]
        if process is None:
            return self.follow_game(session)
        output = process.stdout.fileno()
        os.set_blocking(output, False)
        pieces = OutputPieces()
        watched = select.poll()
        watched.register(output, select.POLLIN)
        ended = None
        try:
            program = os.pidfd_open(process.pid)
            watched.register(program, select.POLLIN)
        except (AttributeError, OSError):  # no process descriptors: the program is asked in ticks
            program = None
        reading, code = True, None
        try:
            while True:
                if ended is None and process.poll() is not None:
                    ended = time.monotonic()
                    if program is not None:
                        watched.unregister(program)
                over, code = self.session_state(session, ended)
                if over and not (reading and ended is None):
                    break
                # Waiting on the lock (the hand-over, the game), or for the program in ticks.
                asks = session["watch"] and (session["place"] is not None or ended is not None) or program is None
                ready = dict(watched.poll(LOCK_TICK * 1000 if asks or (over and reading) else None))
                if output in ready and reading:
                    data = os.read(output, OUTPUT_PIECE_BYTES)
                    for piece in pieces.take(data):
                        self.forward(piece, log)
                    if not data:  # its end: the program may still run
                        watched.unregister(output)
                        reading = False
            if reading:
                reading = self.read_rest(output, pieces, log)
            self.forward(pieces.rest(), log)
            if reading:
                note = ("vardenne-worker: the session has ended; its output is no longer read from here on (a "
                        "program it left behind still holds it)\n")
                self.forward((note.encode(), note), log)
        finally:
            if program is not None:
                os.close(program)
        return code

    def read_rest(self, output, pieces, log):
        """Reads what the session's output holds once the session has ended, REST_BYTES at most;
        whether it is still open (a program left behind holds it)."""
        left = REST_BYTES
        while left > 0:
            try:
                data = os.read(output, min(OUTPUT_PIECE_BYTES, left))
            except BlockingIOError:
                return True
            if not data:
                return False
            left -= len(data)
            for piece in pieces.take(data):
                self.forward(piece, log)
        return True

    def session_state(self, session, ended):
        """(Whether the session has ended, its exit code), its program having ended at the
        monotonic time `ended` (None while it runs); see follow."""
        process = session["process"]
        if not session["watch"]:
            return ended is not None, process.returncode
        held = self.files.run_held()
        record = self.files.run_record()
        mine = record is not None and record[0] != session["before"]
        if held or mine:
            session["game"] = record
        if held and session["place"] is not None:
            # The game holds its user folder, and its saves before that: the place goes back.
            self.give_back_place(session)
        if session["stopped"] and held:
            self.stop_run(session)
        if ended is None:
            return False, None
        if "waited" not in session:
            # Whether the program waited for its game: the game had come and gone as it ended.
            session["waited"] = session["game"] is not None and not held
        if held:
            return False, None
        program = process.returncode
        if session["game"] is None:
            # No game came: a program that failed is not waited for, one that ended with 0 for a while.
            if program != 0 or session["stopped"]:
                return True, program
            if time.monotonic() - ended < GAME_START:
                return False, None
            self.session_output(f"vardenne-worker: the game did not start: {process.args[0]} ended with 0 and no "
                                f"game took {self.state_dir} within {GAME_START:g} s\n")
            return True, 1
        game = record[2] if mine else None
        if session["waited"] and (program != 0 or not game):
            return True, program
        if game is None:
            self.session_output("vardenne-worker: the game ended without an exit code (it was killed)\n")
            return True, 1
        return True, game

    def follow_game(self, session):
        """Follows a game found on the state folder (no program of the worker's started it) until
        it gives its user folder back; its exit code from its record (1 when it has none: killed)."""
        while self.files.run_held():
            if session["stopped"]:
                self.stop_run(session)
            time.sleep(LOCK_TICK)
        record, found = self.files.run_record(), session["game"]
        if record is None or record[2] is None or found is not None and record[0] != found[0]:
            self.session_output("vardenne-worker: the game ended without an exit code (it was killed)\n")
            return 1
        return record[2]

    def stop_run(self, session=None):
        """Signals the process that the run's record names, while it holds the record (byte 1 of
        runtime.lock) and the record is unchanged once its process is held by a descriptor, so
        that a process that took a reused number is never hit; whether it was signalled."""
        record = self.files.run_record()
        if record is None or not record[3] or record[2] is not None or \
                session is not None and record[0] in session.setdefault("signalled", set()):
            return False
        try:
            run = os.pidfd_open(record[1])
        except (AttributeError, OSError):
            return False
        try:
            again = self.files.run_record()
            if again is None or again[:2] != record[:2] or not again[3]:
                return False
            with contextlib.suppress(OSError):
                signal.pidfd_send_signal(run, signal.SIGTERM)
                if session is not None:
                    session["signalled"].add(record[0])
                return True
            return False
        finally:
            os.close(run)

    def watch_runs(self):
        """While the worker is idle, asks every WATCH_TICK seconds whether a game holds the state
        folder: one that no session of the worker's follows (started from a shell, by another
        launcher, or before this worker was started) is followed as a session of its own."""
        while not self.closed.wait(WATCH_TICK):
            with self.lock:
                if self.session is not None or not self.files.run_held():
                    continue
                record = self.files.run_record()
                session = {"process": None, "mode": "play", "stopped": False, "lock": None, "place": None,
                           "watch": True, "before": None, "game": record}
                self.session = session
                with contextlib.suppress(OSError):
                    self.event("started", {"mode": "play"})
                session["thread"] = threading.Thread(target=self.run_session, args=(session, None), daemon=True)
                session["thread"].start()

    def forward(self, piece, log):
        """One piece of the session's output, (bytes, text): into the log, and to the launcher."""
        data, text = piece
        stopped = log.write(data)
        if stopped:
            self.session_output(f"vardenne-worker: {stopped}\n")
        if text:
            self.session_output(text)

    def give_back_place(self, session):
        with self.lock:
            place, session["place"] = session["place"], None
        if place is not None:
            os.close(place)

    def session_output(self, text):
        """One piece of the session's output: kept for the state, and sent to the launcher while
        it listens (a launcher that is gone leaves the output to be read to its end all the same)."""
        with self.lock:
            self.logs.add(text)
        with contextlib.suppress(OSError):
            self.event("line", text)

    def method_session_stop(self, params):
        """Stops the session: its program's group (never the worker's own), and the game that
        holds the state folder, through its record (see stop_run), now or once it has written it.
        A game on the state folder that no session follows (this worker was started after it) is
        stopped all the same."""
        with self.lock:
            if self.session is None:
                return {"stopping": self.stop_run()}
            session = self.session
            session["stopped"] = True
            process = session["process"]
            if process is not None and process.poll() is None:
                with contextlib.suppress(OSError):
                    group = os.getpgid(process.pid)
                    if group != os.getpgrp():
                        os.killpg(group, signal.SIGTERM)
            if session["watch"]:
                self.stop_run(session)
        return {"stopping": True}

    # The loop.

    def first_request(self):
        """What the misbehaviours do in place of the first reply; True when the request is done."""
        code = self.misbehave.value("exit")
        if code is not None:
            sys.stdout.flush()
            os._exit(code)
        if "empty-line" in self.misbehave:
            self.write_line(b"")
            return True
        if "invalid-json" in self.misbehave:
            self.write_line(b"{not json")
            return True
        if "long-line" in self.misbehave:
            self.event("line", "x" * LONG_LINE_BYTES)
        if self.misbehave.value("game-ended") is not None:
            self.event("started", {"mode": "play"})
            self.event("done", [self.misbehave.value("game-ended"), "play", False])
        return False

    def handle(self, raw):
        try:
            request = json.loads(raw)
        except (ValueError, RecursionError):  # not JSON, or nested deeper than the decoder goes
            request = None
        if not isinstance(request, dict) or request.get("version") != PROTOCOL_VERSION \
                or not isinstance(request.get("id"), int) or not isinstance(request.get("method"), str):
            # The line itself is not repeated: parameters may hold secrets.
            sys.stderr.write("vardenne-worker: ignored a malformed request line\n")
            sys.stderr.flush()
            if isinstance(request, dict) and isinstance(request.get("id"), int):
                self.reply(request["id"], error="malformed request")
            return
        self.requests_seen += 1
        if self.requests_seen == 1 and self.first_request():
            return
        method = request["method"]
        if method == self.misbehave.value("crash"):
            raise RuntimeError(f"the stand-in crashes on {method}, as asked")
        if method == self.misbehave.value("refuse"):
            self.reply(request["id"], error=f"Permission denied: {self.state_dir} (the stand-in refuses {method}, as asked)")
            return
        params = request.get("params")
        if params is None:
            params = {}
        handler = getattr(self, "method_" + method.replace(".", "_"), None)
        if handler is None or "." not in method:
            self.reply(request["id"], error=f"unknown method: {method}")
            return
        if not isinstance(params, dict):
            self.reply(request["id"], error="params must be an object")
            return
        try:
            result = handler(params)
        except (RequestError, OSError) as e:
            # A file the request needs cannot be made or read: the request fails, the worker stays.
            # When the state folder went meanwhile (its drive was taken out), that is the cause,
            # not the file it took with it.
            self.reply(request["id"], error=self.files.gone() or (str(e) if isinstance(e, RequestError)
                                                                   else os_error_text(e)))
            return
        if method == "test.echo":
            result["id"] = request["id"]
        self.reply(request["id"], result)

    def run(self):
        for raw in sys.stdin.buffer:
            self.handle(raw)
        if self.misbehave.value("reverse"):
            self.release_held()
        # A session that still runs is seen to its end, so that its "done" is written.
        with self.lock:
            session = self.session
        if session is not None:
            session["thread"].join()
        if "ignore-eof" in self.misbehave:
            while True:
                time.sleep(3600)


def leave_grandchild(seconds):
    """A process that keeps this one's standard error open after this one has ended."""
    child = subprocess.Popen([sys.executable, "-c", f"import time; time.sleep({seconds})"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=None)
    sys.stderr.write(f"grandchild {child.pid}\n")
    sys.stderr.flush()
    os._exit(0)


def chatter(size):
    lines, written, i = [], 0, 0
    while written < size:
        line = f"chatter {i:06d}\n"
        lines.append(line)
        written += len(line)
        i += 1
    sys.stderr.write("".join(lines) + "end of chatter\n")
    sys.stderr.flush()


def main():
    parser = argparse.ArgumentParser(description="Stand-in for the Vardenne worker")
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--installation-root", required=True)
    args = parser.parse_args()
    misbehave = Misbehaviour(os.environ.get(MISBEHAVE_ENV))
    if misbehave.value("stderr"):
        chatter(misbehave.value("stderr"))
    if misbehave.value("grandchild"):
        leave_grandchild(misbehave.value("grandchild"))
    worker = Worker(args.state_dir, args.installation_root, misbehave)
    threading.Thread(target=worker.watch_runs, daemon=True).start()
    worker.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
