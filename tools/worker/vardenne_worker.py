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
shader cache, shortcuts) goes through PlayerFiles, which keeps them whole whenever the worker is
ended and whatever another launcher's worker does at the same time.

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
"""

import argparse
import contextlib
import datetime
import errno
import fcntl
import itertools
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

PROTOCOL_VERSION = 1
MISBEHAVE_ENV = "VARDENNE_WORKER_MISBEHAVE"
LONG_LINE_BYTES = 3 * 1024 * 1024  # more than the line limit and a full pipe together
KEPT_LOG_PIECES = 100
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


def open_to_read(path):
    """A file opened to read without waiting on what stands at the path: a folder is refused as
    open() refuses it, a named pipe, socket or device as no file, so that none holds the worker."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, "a named pipe, socket or device, not a file", path)
        return open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def reason(error):
    """What went wrong, of an OSError: its description without its number."""
    return error.strerror or re.sub(r"^\[Errno \d+\] ", "", str(error))


def os_error_text(error):
    return f"{reason(error)}: {error.filename}" if error.filename else reason(error)


# What to do about a link that stands where a folder belongs and cannot be followed.
LINK_REMEDY = "connect what it leads to, or put the folder back in the link's place"


def folder_link_problem(path):
    """Why the link at `path`, which stands where a folder belongs, is not followed: it leads
    nowhere (its drive is not connected), round in a loop or to something that is not a folder.
    None when no link is there, or when it leads to a folder."""
    try:
        target = os.readlink(path)
    except OSError:
        return None
    try:
        if stat.S_ISDIR(os.stat(path).st_mode):
            return None
        what = "a link to something that is not a folder"
    except OSError as e:
        what = "a link that leads round in a loop" if e.errno == errno.ELOOP else "a link that leads nowhere"
    return f"{path} is {what} ({target}); {LINK_REMEDY}"


def named_folder_problem(path):
    """Why the folder the player named by the absolute `path` cannot be reached: a link on the way
    to it, or in its place, that leads nowhere (its drive is not connected), round in a loop or to
    something that is not a folder. None when there is none: the folder is there, or only missing
    folders are on the way to it, which are made."""
    at = os.sep
    for part in filter(None, path.split(os.sep)):
        at = os.path.join(at, part)
        if os.path.islink(at):
            problem = folder_link_problem(at)
            if problem:
                return problem
        elif not os.path.lexists(at):
            return None
    return None


def stray_kind(info):
    """What stands where a folder belongs (its lstat `info`) when it is no link and no folder, for
    a line; None for a folder or a link."""
    if stat.S_ISDIR(info.st_mode) or stat.S_ISLNK(info.st_mode):
        return None
    return "a file, not a folder" if stat.S_ISREG(info.st_mode) else "a named pipe, socket or device, not a folder"


def save_link_problem(path):
    """Why the link at `path` among saves is not taken as the game takes its saves: only a link
    to a folder is followed; one to a file, in the place of a save's file, is refused. None for a
    link to a folder."""
    problem = folder_link_problem(path)
    if problem and os.path.isfile(path):
        return (f"{path} is a link to a file ({os.readlink(path)}), which is not taken in the place of a save's "
                "file; put the file itself in its place")
    return problem


def trophy_link(link):
    """Why a link in the trophy store's tree is not followed, for a line."""
    return (f"{link} is a link to {os.readlink(link)}; the trophy store is kept only in real folders: put what it "
            "leads to back in the link's place")


def entry_kind(path, info):
    """What stands at `path` (its lstat `info`) where a file belongs, for a line."""
    if stat.S_ISLNK(info.st_mode):
        return f"a link to {os.readlink(path)}"
    return "a folder, not a file" if stat.S_ISDIR(info.st_mode) else "a named pipe, socket or device, not a file"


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


class RequestError(Exception):
    """A request the worker refuses; its text is the reply's error message."""


class PlayerFiles:
    """Every change the worker makes to the player's files, made so that a worker ended at any
    moment, or another launcher's worker at work on the same state folder, loses nothing:

    - The state folder is the real one: the worker resolves the folder it is given, and the links
      on the way to it, once at its start. Named through a link that leads nowhere (its drive is
      not connected), round in a loop or to no folder, it is refused with a line that names the
      link, and nothing is made in its place. Beneath it, a link where a folder belongs (the saves,
      their backups, the shader cache, the logs) is the player's own: one that leads to a folder
      is followed, one that leads nowhere, round in a loop or to something else is refused with a
      line that names it and what it leads to, and nothing is made in its place. A link where a
      file of the player's data belongs (the settings, a save's files) is refused the same way;
      one where a lock file belongs is moved aside, never followed. What is no link and no folder
      where a folder belongs (a file, a named pipe) is moved aside to .<name>.moved-aside, with a
      line.
    - A file is replaced whole: written under a temporary name of its own beside it (created
      exclusively), flushed, renamed over it, and its folder flushed.
    - A folder is copied whole: into a hidden folder of its own beside the copy's place (made with
      mkdir, which fails rather than share a name), every file and folder of it flushed before it
      is renamed into place. A folder that a link in it leads to is copied as a folder (a loop is
      refused); any other link, and what is neither a file nor a folder, refuses the copy, and
      nothing is opened in a way that could wait (a pipe).
    - The saves are swapped for such a copy in two renames, the saves to .<saves>.old and the copy
      to the saves, beside the saves folder (where a savedata link leads, which stays as it is).
      Once the new saves are on disk, the old ones are renamed .<saves>.replaced and removed. What
      is renamed aside must be the folder that was copied: a link the player put in its place
      meanwhile goes back, and the change is refused. A saves folder at the top of a drive (a
      mount point, which cannot be renamed) is swapped inside itself (see swap_inside).
      What a worker that ended in the middle left is put right under the player-state lock at
      every entry into the saves (a backup, a restore, an import, a session) and at the next
      start: .old goes back in place when the saves are missing; when they are there (a game
      made new ones meanwhile) it may be the only copy of the player's saves and is kept as a
      named backup, with a line; when it cannot be (the backups' drive is full), it stays where
      it is, named in a line and in the state, and only a restore or an import, which need its
      name, are refused. .replaced and copies cut short are removed.
    - A removal never follows a link: the link goes, never what it leads to.
    - Every change of the saves, their backups and the shader cache, and every session's start,
      holds the player-state lock (byte 0 of <state>/session.lock, which a running game and the
      update helper hold too) and byte 1 of the same file, which marks a change under way: byte 1
      is taken first, waiting for another launcher's change to end, then byte 0 without waiting
      (held elsewhere, a game runs). Then the lock of the folder the real saves folder is in (or
      of the saves folder itself at the top of a drive), which two state folders whose savedata
      links lead to one folder share. Under these, no other worker changes these files, so what a
      change finds left over is a dead worker's.
    - What is answered is what was done: a change that took effect is never answered as failed
      (what cannot be flushed after it stays for the next change), and one that fails before it
      takes effect leaves no new backup. Without saves there is no backup of them."""

    LOCK_NAME = "session.lock"
    SESSION_BYTE, CHANGE_BYTE = 0, 1
    # How long a change, or a session's start, waits for another launcher's change to end.
    CHANGE_WAIT = 30.0

    def __init__(self, state_dir, say=None, named=None):
        self.state_dir = state_dir
        self.named = named or state_dir  # the state folder as the player named it
        self.saves = os.path.join(state_dir, "savedata")
        self.backups = os.path.join(state_dir, "backups")
        self.say = say or (lambda text: None)
        self.held = False  # a change holds the locks
        # Set-aside saves that could not be kept as a backup, and why, for the state.
        self.stuck = {}

    def change_busy(self, what="changing the saves"):
        return (f"Another launcher has been {what} for {self.CHANGE_WAIT:g} s and is not done (it may have been "
                "stopped). Try again once it is done, or close that launcher.")

    # Links and stray entries.

    def state_problem(self):
        """Why the state folder cannot be reached: the player named it through a link that leads
        nowhere (its drive is not connected), round in a loop or to no folder. Empty when it is
        there, or missing without such a link (then it is made)."""
        if os.path.isdir(self.state_dir):
            return ""
        problem = named_folder_problem(self.named)
        return f"The player state folder cannot be reached: {problem}" if problem else ""

    def reach_state(self):
        """Refuses a state folder that cannot be reached, before anything is made in its place."""
        problem = self.state_problem()
        if problem:
            raise RequestError(problem)

    def reach(self, folder, what):
        """Readies the place of a folder of the player's: a link there that cannot be followed is
        refused, naming it, and nothing is made in its place; what is no link and cannot hold
        anything (a file, a named pipe) is moved aside, with a line."""
        problem = folder_link_problem(folder)
        if problem:
            raise RequestError(f"{what} cannot be reached: {problem}")
        try:
            kind = stray_kind(os.lstat(folder))
        except FileNotFoundError:
            return
        except OSError as e:
            raise RequestError(f"{what} cannot be reached: {os_error_text(e)}")
        if kind:
            try:
                self.move_aside(folder, kind)
            except OSError as e:
                raise RequestError(f"{what} cannot be reached: {folder} is {kind} and cannot be moved aside: "
                                   f"{reason(e)}")

    def move_aside(self, path, what):
        """Renames what stands at `path` to .<name>.moved-aside beside it ("-2" and up when that is
        taken), with a line."""
        folder, name = os.path.split(path)
        for n in itertools.count(1):
            aside = os.path.join(folder, f".{name}.moved-aside" + ("" if n == 1 else f"-{n}"))
            if not os.path.lexists(aside):
                break
        os.rename(path, aside)
        self.say(f"{path} was {what}; moved it to {aside}")

    def open_lock_file(self, path):
        """Opens a lock file of the state folder, made when missing; a link in its place is moved
        aside and never followed (it could make a file elsewhere), and so is what is no file."""
        for _ in range(10):
            with contextlib.suppress(FileNotFoundError):  # another worker moved it aside meanwhile
                info = os.lstat(path)
                if not stat.S_ISREG(info.st_mode):
                    self.move_aside(path, entry_kind(path, info))
                    continue
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
            except OSError as e:
                if e.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
                    continue  # put there meanwhile: looked at again
                raise
            if stat.S_ISREG(os.fstat(fd).st_mode):
                return fd
            os.close(fd)
        raise OSError(errno.EEXIST, "it cannot be made a file", path)

    # Locks.

    def open_lock(self):
        path = os.path.join(self.state_dir, self.LOCK_NAME)
        self.reach_state()
        try:
            os.makedirs(self.state_dir, mode=0o700, exist_ok=True)
            return self.open_lock_file(path)
        except OSError as e:
            raise RequestError(f"the player data lock {path} cannot be opened: {reason(e)}")

    @staticmethod
    def take(fd, byte, wait=0.0):
        """Takes the lock of one byte of the lock file, trying again for `wait` seconds while it is
        held elsewhere; whether it was taken."""
        record = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, byte, 1, 0)
        deadline = time.monotonic() + wait
        while True:
            try:
                fcntl.fcntl(fd, fcntl.F_OFD_SETLK, record)
                return True
            except OSError:
                if time.monotonic() >= deadline:
                    return False
                time.sleep(0.02)

    @contextlib.contextmanager
    def changing(self, busy, keep=False, wait=None):
        """Holds the locks of a change for the block, after putting right what a change cut short
        left; the block gets the open lock file that holds the player-state lock. Another
        launcher's change is waited for; a game that runs refuses with `busy`. With `keep`, the
        player-state lock stays held after a block that ends without an error, and the caller
        closes the file."""
        wait = self.CHANGE_WAIT if wait is None else wait
        change = self.open_lock()
        try:
            if not self.take(change, self.CHANGE_BYTE, wait):
                raise RequestError(self.change_busy())
            fd = self.open_lock()
            try:
                if not self.take(fd, self.SESSION_BYTE):
                    raise RequestError(busy)
                saves_lock = self.lock_saves(wait)
                try:
                    self.held = True
                    self.recover()
                    yield fd
                finally:
                    self.held = False
                    if saves_lock is not None:
                        os.close(saves_lock)
            except BaseException:
                os.close(fd)
                raise
            if not keep:
                os.close(fd)
        finally:
            os.close(change)

    def recover_at_start(self):
        """What a change cut short left is put right at the worker's start, when no change and no
        game holds the files. Nothing is locked when nothing is left."""
        if self.leftovers():
            with contextlib.suppress(RequestError, OSError), self.changing("", wait=0.0):
                pass

    # The saves' place.

    def saves_place(self):
        """The saves folder a swap works on: savedata, or the folder a savedata link leads to (its
        path also when it is missing)."""
        return os.path.realpath(self.saves) if os.path.islink(self.saves) else self.saves

    @staticmethod
    def mount_point(path):
        """Whether the folder is the top of a drive or of another mount (a bind mount too): such a
        folder cannot be renamed, and its saves are swapped inside it."""
        try:
            if os.path.ismount(path):
                return True
            with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
                points = [line.split()[4] for line in f if len(line.split()) > 4]
        except OSError:
            return False
        unescape = lambda text: re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)  # noqa: E731
        return path in map(unescape, points)

    def saves_lock_folder(self):
        """The folder whose lock a change of the saves holds: the one the real saves folder is in,
        where its swaps rename it, or the saves folder itself when it is the top of a drive (it is
        never renamed). Two state folders whose savedata links lead to one folder share it."""
        place = self.saves_place()
        return place if self.mount_point(place) else os.path.dirname(place)

    def lock_saves(self, wait):
        """Takes the lock of the real saves folder's place (an flock of the folder itself, so that
        nothing is made for it), waiting `wait` seconds for another launcher's change; the open
        folder, or None when there is nothing to lock (the folder is not there yet, or out of
        reach: the entries say why)."""
        deadline = time.monotonic() + wait
        while True:
            folder = self.saves_lock_folder()
            try:
                fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            except OSError:
                return None
            try:
                while True:
                    try:
                        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        break
                    except BlockingIOError:
                        if time.monotonic() >= deadline:
                            raise RequestError(self.change_busy())
                        time.sleep(0.02)
                    except OSError:
                        return fd  # a file system without such locks: the state folder's lock stands alone
                # Still the place of the saves: their link may have been pointed elsewhere meanwhile.
                with contextlib.suppress(OSError):
                    if self.saves_lock_folder() == folder and os.path.samestat(os.fstat(fd), os.stat(folder)):
                        return fd
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)

    @staticmethod
    def set_aside(saves):
        """The names a swap of the saves folder `saves` sets the old saves aside under: .old until
        the new saves are in place, then .replaced."""
        folder, name = os.path.split(saves)
        return os.path.join(folder, f".{name}.old"), os.path.join(folder, f".{name}.replaced")

    @staticmethod
    def inside_names(saves):
        """The names in the saves folder `saves` that a swap inside it works under: the whole copy
        (.new), the old saves while they are moved out (.out) and once they all are (.old), and
        .replaced."""
        name = os.path.basename(saves)
        return {step: os.path.join(saves, f".{name}.{step}") for step in ("new", "out", "old", "replaced")}

    @staticmethod
    def working(saves):
        """Whether a name in the saves folder `saves` is one a swap inside it works under."""
        name = re.escape(os.path.basename(saves))
        return re.compile(rf"\.{name}\.(new|out|old|replaced|\d+-[0-9a-f]{{8}}\.partial)").fullmatch

    def swap_places(self):
        places = [self.saves]
        if self.saves_place() != self.saves:
            places.append(self.saves_place())
        return places

    def outer_leftovers(self):
        """What changes cut short left beside the saves and in the backups: set-aside saves and
        copies under way."""
        found = []
        for saves in self.swap_places():
            found += [p for p in self.set_aside(saves) if os.path.lexists(p)]
            folder, name = os.path.split(saves)
            copy = re.compile(rf"\.{re.escape(name)}\.\d+-[0-9a-f]{{8}}\.partial")
            with contextlib.suppress(OSError):
                found += [os.path.join(folder, n) for n in os.listdir(folder) if copy.fullmatch(n)]
        with contextlib.suppress(OSError):
            found += [os.path.join(self.backups, n) for n in os.listdir(self.backups)
                      if n.startswith(".") and n.endswith(".partial")]
        return found

    def inside_leftovers(self):
        """What swaps inside the saves folder that were cut short left in it."""
        saves = self.saves_place()
        working = self.working(saves)
        with contextlib.suppress(OSError):
            return [os.path.join(saves, n) for n in os.listdir(saves) if working(n)]
        return []

    def leftovers(self):
        """What changes cut short left."""
        return self.outer_leftovers() + self.inside_leftovers()

    def recover(self):
        """Under the locks: the saves before a swap that was cut short come back, or are kept as a
        backup when new saves were made meanwhile; a swap inside the saves folder is finished or
        taken back; every other leftover goes. Set-aside saves that cannot be kept as a backup
        stay where they are, named in a line, and the entry goes on."""
        assert self.held
        for saves in self.swap_places():
            old, _ = self.set_aside(saves)
            if not os.path.lexists(old):
                continue
            if not os.path.lexists(saves):
                os.rename(old, saves)
                self.sync(os.path.dirname(saves))
                continue
            try:
                self.keep_as_backup(old, "the saves folder was made again meanwhile", self.set_aside(saves)[1])
                self.stuck.pop(old, None)
            except RequestError as e:
                self.stuck[old] = str(e)
                self.say(str(e))
        if self.inside_leftovers():
            self.recover_inside(self.saves_place())
        # Set-aside saves are never among what goes: they went back, or into a backup, above.
        kept = {self.set_aside(saves)[0] for saves in self.swap_places()}
        for path in self.outer_leftovers():
            if path not in kept:
                self.remove(path)

    def move_entries(self, source, target):
        """Moves what the folder `source` holds into the folder `target`, each entry by a rename
        that replaces nothing; the names left in `source` (their names taken in `target`)."""
        left = []
        for name in sorted(os.listdir(source)):
            if os.path.lexists(os.path.join(target, name)):
                left.append(name)
            else:
                os.rename(os.path.join(source, name), os.path.join(target, name))
        return left

    def recover_inside(self, saves):
        """Puts right a swap inside the saves folder `saves` that was cut short: before the old
        saves were all moved out (.out), they go back and the copy goes; after (.old), the rest of
        the whole copy (.new) is moved in. The old saves of a finished swap go: a backup of them
        was made before the swap began. An entry of another set in the way (a game that ran
        meanwhile) is never removed: what cannot go back is kept as a backup."""
        names = self.inside_names(saves)
        working = self.working(saves)
        for name in os.listdir(saves):
            if name.endswith(".partial") and working(name):
                self.remove(os.path.join(saves, name))
        if os.path.lexists(names["out"]):
            if self.move_entries(names["out"], saves):
                self.keep_as_backup(names["out"], "a game made saves of the same names meanwhile", names["replaced"])
            else:
                os.rmdir(names["out"])
            self.remove(names["new"])
        elif os.path.lexists(names["new"]) and os.path.lexists(names["old"]):
            self.sync(names["new"])
            if self.move_entries(names["new"], saves):
                self.keep_as_backup(names["new"], "a game made saves of the same names meanwhile", names["replaced"])
            else:
                os.rmdir(names["new"])
        else:
            self.remove(names["new"])
        self.sync(saves)
        if os.path.lexists(names["old"]):
            os.rename(names["old"], names["replaced"])
        self.remove(names["replaced"])
        self.sync(saves)

    def keep_as_backup(self, old, why, replaced):
        """Moves saves that a change cut short set aside (the folder `old`) into a backup of its
        own, with a line that ends with `why`; copied from another drive, they are renamed
        `replaced` before they go."""
        folder = os.path.dirname(old)
        what = f"The saves that a change cut short set aside in {old} cannot be kept as a backup, and stay there"
        problem = folder_link_problem(self.backups)
        if problem:
            raise RequestError(f"{what}: {problem}")
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        try:
            os.makedirs(self.backups, mode=0o700, exist_ok=True)
            try:
                target = self.name_backup(old, stamp)
            except OSError as e:
                if e.errno != errno.EXDEV:
                    raise
                # On another drive than the backups: copied, and then they go, set aside first so
                # that no half of them is ever taken for saves.
                target = self.name_backup(self.copy_folder(old, os.path.join(self.backups, stamp), what), stamp)
                with contextlib.suppress(OSError):
                    os.rename(old, replaced)
                    self.remove(replaced)
        except OSError as e:
            raise RequestError(f"{what}: {os_error_text(e)}")
        with contextlib.suppress(OSError):
            self.sync(folder)
        self.say(f"The saves that a change cut short had set aside in {old} are kept as the save backup "
                 f"{os.path.basename(target)}: {why}.")

    # Changes.

    def sync(self, folder):
        """Flushes a folder (a link to one is followed); a failure names it."""
        try:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        except OSError as e:
            raise OSError(e.errno, e.strerror, e.filename or folder)

    @staticmethod
    def reserve(beside):
        """A new hidden folder of its own beside the path `beside`, for what is to take that place:
        made with mkdir, so that no other writer shares it."""
        parent, name = os.path.split(beside)
        while True:
            partial = os.path.join(parent, f".{name}.{os.getpid()}-{os.urandom(4).hex()}.partial")
            try:
                os.mkdir(partial, 0o700)
                return partial
            except FileExistsError:
                continue

    def remove(self, path):
        """Removes a file, a link, or a folder with all it holds; a link goes, never what it leads
        to. Nothing is left to remove is no failure."""
        stack = [(path, False)]
        while stack:
            at, emptied = stack.pop()
            try:
                info = os.lstat(at)
            except FileNotFoundError:
                continue
            if not stat.S_ISDIR(info.st_mode):
                os.unlink(at)
            elif emptied:
                os.rmdir(at)
            else:
                stack.append((at, True))
                with os.scandir(at) as entries:
                    stack += [(e.path, False) for e in entries]

    def write_file(self, path, data, mode=0o600):
        """Replaces the file `path` whole with `data` (bytes); a reader sees the old file or the
        new one, and a worker ended meanwhile leaves at most a hidden temporary file beside it. A
        failure before the file is replaced names it; none after."""
        folder, name = os.path.split(path)
        temporary = None
        try:
            fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fchmod(f.fileno(), mode)
                os.fsync(f.fileno())
            os.rename(temporary, path)
        except BaseException as e:
            if temporary:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
            if isinstance(e, OSError):
                raise OSError(e.errno, e.strerror, path)
            raise
        with contextlib.suppress(OSError):
            self.sync(folder)

    def remove_temporaries(self, path):
        """Removes what replacements of `path` cut short left beside it (the caller keeps other
        writers of the file away)."""
        folder, name = os.path.split(path)
        with contextlib.suppress(OSError):
            for left in os.listdir(folder):
                if left.endswith(".tmp") and (left.startswith(f".{name}.") or left.startswith(f"{name}.")):
                    self.remove(os.path.join(folder, left))

    def copy_file(self, source, target):
        """Copies one file with its access mode and times, flushed. A source that is not a plain
        file is refused without waiting for it (a pipe)."""
        fd = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        with open(fd, "rb") as src:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise OSError(errno.EINVAL, "not a file or a folder", source)
            out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            with open(out, "wb") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
                dst.flush()
                os.fchmod(out, stat.S_IMODE(info.st_mode))
                os.utime(out, ns=(info.st_atime_ns, info.st_mtime_ns))
                os.fsync(out)

    def copy_tree(self, source, target, skip=None):
        """Copies what the folder `source` holds into the new, empty folder `target`; every file
        and folder of the copy is flushed (a folder after what it holds). A link to a folder is
        copied as the folder; a link round in a loop, to a file or leading nowhere is refused
        (RequestError), as the game would refuse it among its saves. The names of `source` itself
        for which `skip` is true are left out."""
        def identity(info):
            return info.st_dev, info.st_ino

        folders = []  # made, in the order they were made
        outside = {identity(os.stat(target))}  # the copy itself is never copied into itself
        stack = [(source, target, {identity(os.stat(source))} | outside)]
        while stack:
            src, dst, seen = stack.pop()
            folders.append(dst)
            with os.scandir(src) as entries:
                for entry in entries:
                    if skip and src == source and skip(entry.name):
                        continue
                    to = os.path.join(dst, entry.name)
                    if entry.is_dir(follow_symlinks=False) or entry.is_symlink():
                        if entry.is_symlink():
                            problem = save_link_problem(entry.path)
                            if problem:
                                raise RequestError(problem)
                        here = identity(os.stat(entry.path))
                        if here in seen and entry.is_symlink():
                            raise RequestError(f"{entry.path} is a link that leads round in a loop "
                                               f"({os.readlink(entry.path)}); put the folder it stands for in its place")
                        if here in seen:
                            raise RequestError(f"{entry.path} leads round in a loop through a link on its way; put the "
                                               "folder that link stands for in its place")
                        os.mkdir(to, 0o700)
                        stack.append((entry.path, to, seen | {here}))
                    elif entry.is_file(follow_symlinks=False):
                        self.copy_file(entry.path, to)
                    else:
                        raise OSError(errno.EINVAL, "not a file or a folder", entry.path)
        for folder in reversed(folders):
            self.sync(folder)

    def copy_folder(self, source, beside, what, skip=None):
        """Copies the folder `source` whole (but the names `skip` leaves out, see copy_tree) into a
        hidden folder of its own beside `beside` (the place the copy is for); its path. A copy
        that fails leaves nothing and is refused with a text that begins with `what`; a failure to
        write (a full disk) names where."""
        assert self.held
        try:
            partial = self.reserve(beside)
        except OSError as e:
            raise RequestError(f"{what}: {os_error_text(e)}")
        try:
            self.copy_tree(source, partial, skip)
        except (OSError, RequestError) as e:
            with contextlib.suppress(OSError):
                self.remove(partial)
            if isinstance(e, RequestError):
                raise RequestError(f"{what}: {e}")
            written = not e.filename or str(e.filename).startswith(partial)
            raise RequestError(f"{what}: {reason(e)}: {os.path.dirname(beside)}" if written else
                               f"{what}: {os_error_text(e)}")
        return partial

    def name_backup(self, folder, stamp):
        """Renames the folder into the backups under a name no backup has, after the time `stamp`;
        the backup's path. Once renamed, nothing fails."""
        # The locks keep other workers from choosing at the same time, and a rename never
        # replaces a folder that holds anything.
        for n in itertools.count(1):
            target = os.path.join(self.backups, stamp if n == 1 else f"{stamp}-{n}")
            if not os.path.lexists(target):
                os.rename(folder, target)
                with contextlib.suppress(OSError):
                    self.sync(self.backups)
                return target

    def backup_saves(self):
        """A new backup of the saves, named after the time; its path. Without saves there is
        nothing to back up, and the backup is refused."""
        assert self.held
        self.reach(self.saves, "The save data")
        self.reach(self.backups, "The save backups")
        if not os.path.isdir(self.saves):
            raise RequestError(f"The save data cannot be backed up: there are no saves in {self.saves} yet")
        os.makedirs(self.backups, mode=0o700, exist_ok=True)
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        # A copy that a swap inside the saves folder is making there is no part of the saves.
        partial = self.copy_folder(self.saves, os.path.join(self.backups, stamp), "The save data cannot be backed up",
                                   self.working(self.saves_place()))
        try:
            return self.name_backup(partial, stamp)
        except OSError as e:
            with contextlib.suppress(OSError):
                self.remove(partial)
            raise RequestError(f"The save data cannot be backed up: {os_error_text(e)}")

    def take_saves(self, source):
        """Replaces the saves by a copy of the folder `source`, after a backup of them (when there
        are any). A failure before the saves are replaced leaves them and the backups as they
        were."""
        assert self.held
        self.reach(self.saves, "The save data")
        self.reach(self.backups, "The save backups")
        saves = self.saves_place()
        old, _ = self.set_aside(saves)
        if os.path.lexists(old):
            # Set aside by a change cut short, and not kept as a backup: the swap needs the name.
            raise RequestError(f"The saves cannot be replaced while the saves that a change cut short set aside in "
                               f"{old} stay there; make room for them among the save backups, or move them elsewhere")
        inside = self.mount_point(saves)
        # Where the copy is made: beside the saves folder, or in it when it is the top of a drive.
        place = saves if inside else os.path.dirname(saves)
        real = os.path.realpath(source)
        if place == real or place.startswith(real.rstrip(os.sep) + os.sep):
            raise RequestError(f"The saves cannot be replaced: {source} holds the saves folder ({saves}), which cannot "
                               "be copied into itself; choose the folder that the saves to take are in")
        # What stands at savedata now: the player may put a link in its place while the copy is made.
        before = self.identity(self.saves)
        partial = self.copy_folder(source, os.path.join(saves, os.path.basename(saves)) if inside else saves,
                                   "The saves cannot be replaced")
        try:
            backup = self.backup_saves() if os.path.isdir(self.saves) else None
        except BaseException:
            with contextlib.suppress(OSError):
                self.remove(partial)
            raise
        try:
            if self.identity(self.saves) != before or (os.path.islink(self.saves) and self.saves_place() != saves):
                refused = RequestError(f"The saves cannot be replaced: {self.saves} was changed while the saves were "
                                       "copied; nothing was replaced. Try again.")
                refused.untouched = True
                with contextlib.suppress(OSError):
                    self.remove(partial)
                raise refused
            if inside:
                self.swap_inside(partial, saves)
            else:
                self.swap_saves(partial, saves, self.identity(saves))
        except RequestError as e:
            if getattr(e, "untouched", False) and backup:
                with contextlib.suppress(OSError):
                    self.remove(backup)
            raise

    @staticmethod
    def identity(path):
        """What stands at the path, links not followed: its kind, drive and number; None for
        nothing."""
        try:
            info = os.lstat(path)
        except OSError:
            return None
        return stat.S_IFMT(info.st_mode), info.st_dev, info.st_ino

    def swap_saves(self, partial, saves, expected):
        """Puts the copy `partial` in the place of the saves folder `saves` in two renames; what
        is renamed aside must be `expected` (see identity), the folder that was copied. A failure
        that leaves the saves as they were is marked `untouched`; after the second rename nothing
        fails. A saves folder that cannot be renamed (the top of a drive) is swapped inside."""
        old, replaced = self.set_aside(saves)
        folder = os.path.dirname(saves)
        present = expected is not None
        aside = False
        try:
            if present:
                os.rename(saves, old)
                aside = True
                if self.identity(old) != expected:
                    # Put there by the player while the copy was made (a link, say): it goes back.
                    raise OSError(errno.ESTALE, "it was changed while the saves were copied", saves)
            os.rename(partial, saves)
        except OSError as e:
            with contextlib.suppress(OSError):
                if aside and not os.path.lexists(saves):
                    os.rename(old, saves)
                    aside = False
            if e.errno == errno.EBUSY and not aside:
                # The top of a drive that was not seen as one (a bind mount, say): the copy is
                # made again inside it, and swapped there.
                try:
                    inside = self.copy_folder(partial, os.path.join(saves, os.path.basename(saves)),
                                              "The saves cannot be replaced")
                except RequestError as refused:
                    refused.untouched = True
                    raise
                finally:
                    with contextlib.suppress(OSError):
                        self.remove(partial)
                self.swap_inside(inside, saves)
                return
            with contextlib.suppress(OSError):
                self.remove(partial)
            refused = RequestError(f"The saves cannot be replaced: {os_error_text(e)}")
            refused.untouched = not aside
            raise refused
        # The new saves are on disk before the old ones go; what cannot go now goes at the next
        # change.
        with contextlib.suppress(OSError):
            self.sync(folder)
            if present:
                os.rename(old, replaced)
                self.remove(replaced)
                self.sync(folder)

    def swap_inside(self, partial, saves):
        """Puts the copy `partial`, made in the saves folder `saves`, in the place of what the
        folder holds, inside it: the top of a drive cannot be renamed. The whole copy is named
        .new; the old saves are moved into .out one by one, which is named .old once they all are;
        then the copy's entries are moved in, and .old goes (a backup of it was made first). Cut
        short, the next change takes the old saves back before .old is named, and finishes the
        swap after (recover_inside). A failure that leaves the saves as they were is marked
        `untouched`."""
        names = self.inside_names(saves)
        working = self.working(saves)
        try:
            os.rename(partial, names["new"])
            os.mkdir(names["out"], 0o700)
            self.sync(saves)
            for name in sorted(os.listdir(saves)):
                if not working(name):
                    os.rename(os.path.join(saves, name), os.path.join(names["out"], name))
            self.sync(names["out"])
            self.sync(saves)
            os.rename(names["out"], names["old"])
            self.sync(saves)
        except OSError as e:
            with contextlib.suppress(OSError, RequestError):
                self.recover_inside(saves)
            refused = RequestError(f"The saves cannot be replaced: {os_error_text(e)}")
            refused.untouched = not any(os.path.lexists(names[step]) for step in ("out", "old"))
            raise refused
        # From here on the new saves are the saves: what stops the rest is finished by the next
        # change, or the next Play.
        try:
            self.recover_inside(saves)
        except (OSError, RequestError) as e:
            raise RequestError(f"The saves were replaced only in part, and the next change or Play finishes it: "
                               f"{os_error_text(e) if isinstance(e, OSError) else e}")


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
        self.last_exit = None
        self.logs = []
        self.logfile = ""
        fixture_path = os.path.join(self.state_dir, "worker-fixture.json")
        self.fixture = {}
        if os.path.exists(fixture_path):
            with open(fixture_path, encoding="utf-8-sig") as f:
                self.fixture = json.load(f)
        self.fields = self.fixture.get("fields", DEFAULT_FIELDS)
        self.pages = self.fixture.get("pages", DEFAULT_PAGES)
        self.settings_path = os.path.join(self.state_dir, "settings.json")
        self.files = PlayerFiles(self.state_dir, self.say, named)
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
        """The backups' names; a copy under way (or cut short) is hidden and not one of them."""
        folder = self.files.backups
        return sorted(n for n in os.listdir(folder) if not n.startswith(".")) if os.path.isdir(folder) else []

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
        the stores (or their folders) that cannot be read."""
        root = os.path.join(self.state_dir, "trophies")
        unlocked, errors = {}, []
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
                settings_error = f"{why}. The defaults are shown, and changes cannot be saved until it can be read."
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
                "busy": self.session is not None,
                "last_exit": self.last_exit,
                "logs": list(self.logs),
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
        self.files.reach_state()
        os.makedirs(self.state_dir, mode=0o700, exist_ok=True)
        lock = self.files.open_lock_file(self.settings_path + ".lock")
        try:
            deadline = time.monotonic() + self.files.CHANGE_WAIT
            while True:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() >= deadline:
                        raise RequestError(self.files.change_busy("saving the settings"))
                    time.sleep(0.02)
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

    def check_idle(self, what):
        if self.session is not None:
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
        with self.lock, self.changing("Stop the game before clearing the shader cache."):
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
        os.makedirs(folder, mode=0o700, exist_ok=True)
        path = os.path.join(folder, name)
        self.files.write_file(path, text.encode("utf-8"), mode)
        return {"path": path}

    def method_shortcut_create(self, params):
        # On the desktop, runnable (desktops trust only launchers that may be run).
        play = os.path.join(self.root, "Play Vardenne.exe")
        return self.write_shortcut(desktop_folder(), "Vardenne.desktop",
                                   "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vardenne\n"
                                   f"Exec={desktop_exec([play])}\nPath={desktop_string(self.root)}\n"
                                   "Terminal=false\n", 0o755)

    def method_steam_add(self, params):
        self.files.reach_state()
        self.files.reach(os.path.join(self.state_dir, "shortcuts"), "The shortcuts folder")
        return self.write_shortcut(os.path.join(self.state_dir, "shortcuts"), "steam-shortcut.json",
                                   json.dumps({"AppName": "Vardenne",
                                               "Exe": os.path.join(self.root, "Play Vardenne.exe")}))

    def method_updates_preflight(self, params):
        with self.lock:
            self.check_idle("Stop the game before installing an update.")
        return {}

    def method_test_echo(self, params):
        if "echo" not in self.misbehave:
            raise RequestError("unknown method: test.echo")
        return {"params": params}  # the request id is added by handle

    # Sessions.

    def changing(self, refusal):
        """The locks of a change of what a game uses, for a block: refused with `refusal` while a
        game runs, this worker's or another launcher's."""
        self.check_idle(refusal)
        return self.files.changing(refusal)

    def method_session_start(self, params):
        mode = params.get("mode")
        if mode not in ("play", "verify", "prepare"):
            raise RequestError("unknown session mode")
        restore = mode == "play" and params.get("backup") is not None
        if restore and params.get("confirmed") is not True:
            raise RequestError("Restoring a save backup needs confirmation.")
        with self.lock:
            self.check_idle("A session is already running.")
            # The player-state lock is taken as for a change of the saves, and what a change cut
            # short left is put right before the game sees them; the lock stays for the session.
            # What a failed start took (the lock, the log file) is given back on every way out, so
            # that the next start, once the cause is fixed, finds them free.
            with self.files.changing("Vardenne is already running or being prepared", keep=True) as lock_fd:
                if restore:
                    self.files.take_saves(self.backup_path(params.get("backup")))
                elif mode == "play":
                    # A game started without its saves (their link leads nowhere) would find none.
                    self.files.reach(self.files.saves, "The save data")
            log = None
            try:
                command = self.session_command(mode)
                logs_dir = os.path.join(self.state_dir, "logs")
                problem = folder_link_problem(logs_dir)
                if problem:
                    raise RequestError(f"cannot write the session log in {logs_dir}: {problem}")
                try:
                    os.makedirs(logs_dir, mode=0o700, exist_ok=True)
                    logfile = os.path.join(logs_dir, datetime.datetime.now().strftime("session-%Y%m%d-%H%M%S-%f.log"))
                    log = open(logfile, "xb")
                except OSError as e:
                    raise RequestError(f"cannot write the session log in {logs_dir}: {e.strerror}")
                env = dict(os.environ, VARDENNE_SESSION_MODE=mode, VARDENNE_STATE_DIR=self.state_dir)
                env.pop(MISBEHAVE_ENV, None)
                try:
                    # The game holds the player-state lock with the worker (one lock, shared by
                    # both descriptors): a worker that ends while the game runs leaves it held.
                    with quit_signals_held_for(command):
                        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                   stderr=subprocess.STDOUT, cwd=self.state_dir, env=env,
                                                   start_new_session=True, pass_fds=(lock_fd,))
                except OSError as e:
                    raise RequestError(f"cannot start the session: {e.strerror}: {command[0]}")
            except BaseException:
                if log is not None:
                    log.close()
                os.close(lock_fd)
                raise
            self.session = {"process": process, "mode": mode, "stopped": False, "lock": lock_fd}
            self.logs = []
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

    def run_session(self, session, log):
        """Forwards the session's output and writes it to its log until it ends, then reports
        its end and gives back the player-state lock, whatever fails on the way."""
        process = session["process"]
        try:
            for raw in process.stdout:
                if log is not None:
                    try:
                        log.write(raw)
                        log.flush()
                    except OSError as e:
                        log.close()
                        log = None
                        self.event("line", f"vardenne-worker: the session log stopped here: {e.strerror}\n")
                text = raw.decode("utf-8", errors="replace")
                with self.lock:
                    self.logs = (self.logs + [text])[-KEPT_LOG_PIECES:]
                self.event("line", text)
        finally:
            process.stdout.close()
            if log is not None:
                try:
                    log.close()
                except OSError:
                    pass
            code = process.wait()
            with self.lock:
                if session["stopped"] or code == -signal.SIGTERM:
                    code = 130
                elif code < 0:
                    code = 128 - code
                if not session["stopped"]:
                    code = self.fixture.get("session", {}).get("exit_code", code)
                self.last_exit = code
                self.session = None
                os.close(session["lock"])
            self.event("done", [code, session["mode"], session["stopped"]])

    def method_session_stop(self, params):
        with self.lock:
            if self.session is None:
                return {"stopping": False}
            self.session["stopped"] = True
            try:
                os.killpg(self.session["process"].pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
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
        except RequestError as e:
            self.reply(request["id"], error=str(e))
            return
        except OSError as e:
            # A file the request needs cannot be made or read: the request fails, the worker stays.
            self.reply(request["id"], error=os_error_text(e))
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
    Worker(args.state_dir, args.installation_root, misbehave).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
