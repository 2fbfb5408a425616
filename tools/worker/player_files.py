"""The worker's part in keeping the player's files whole: every change it makes to them (the
saves, their backups, the shader cache, the settings, the logs), and how it reaches the state
folder and the folders in it, links and stray entries included. See PlayerFiles."""

import contextlib
import datetime
import errno
import fcntl
import hashlib
import itertools
import json
import os
import re
import shutil
import stat
import struct
import tempfile
import time


def reason(error):
    """What went wrong, of an OSError: its description without its number."""
    return error.strerror or re.sub(r"^\[Errno \d+\] ", "", str(error))


def os_error_text(error):
    return f"{reason(error)}: {error.filename}" if error.filename else reason(error)


# What to do about a link that stands where a folder belongs and cannot be followed: one that
# leads nowhere waits for what it leads to (a drive to connect); one round in a loop or to what is
# no folder must be pointed elsewhere.
CONNECT_REMEDY = "connect what it leads to, or put the folder back in the link's place"
POINT_REMEDY = "point the link at a folder, or put the folder back in the link's place"

# What a drive's file system or the systems it is used on keep at its top, never the player's
# saves: left where they are, out of every backup, restore and import of saves kept there.
DRIVE_ENTRIES = re.compile(r"lost\+found|System Volume Information|\$RECYCLE\.BIN|\.Trash(-\d+)?",
                           re.IGNORECASE).fullmatch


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
        what, remedy = "a link to something that is not a folder", POINT_REMEDY
    except OSError as e:
        what, remedy = (("a link that leads round in a loop", POINT_REMEDY) if e.errno == errno.ELOOP else
                        ("a link that leads nowhere", CONNECT_REMEDY))
    return f"{path} is {what} ({target}); {remedy}"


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


def entry_kind(path, info):
    """What stands at `path` (its lstat `info`) where a file belongs, for a line."""
    if stat.S_ISLNK(info.st_mode):
        return f"a link to {os.readlink(path)}"
    return "a folder, not a file" if stat.S_ISDIR(info.st_mode) else "a named pipe, socket or device, not a file"


def held_elsewhere(error):
    """Whether a lock that could not be taken is held by another open of its file or folder (a
    game, a launcher), rather than refused because the drive keeps no such locks or for another
    reason."""
    return error.errno in (errno.EAGAIN, errno.EWOULDBLOCK, errno.EACCES)


# The record of a lock of one byte (struct flock), as fcntl takes and answers it.
LOCK_RECORD = "hhqqi4x"


def lock_record(byte):
    """A write lock of the byte `byte` of a file, from its start."""
    return struct.pack(LOCK_RECORD, fcntl.F_WRLCK, os.SEEK_SET, byte, 1, 0)


def lock_asked(fd, byte):
    """Whether another open holds a lock of the byte `byte` of the open file `fd`, asked without
    taking it; not on a drive that keeps no such locks."""
    try:
        asked = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, lock_record(byte))
    except OSError:
        return False
    return struct.unpack(LOCK_RECORD, asked)[0] != fcntl.F_UNLCK


def open_to_read(path, dir_fd=None, follow=True):
    """A file opened to read without waiting on what stands at the path (in the open folder
    `dir_fd`, when given; a link there is refused unless `follow`): a folder is refused as open()
    refuses it, a named pipe, socket or device as no file, so that none holds the worker."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    fd = os.open(path, flags, dir_fd=dir_fd)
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


def set_mode(fd, mode):
    """Sets the access mode of the open file `fd`; a drive that keeps no such modes (a FAT drive
    through FUSE refuses every change with ENOSYS; EOPNOTSUPP and EPERM say the same of one that
    keeps only some, of a file this worker has just made) leaves the file as it is."""
    try:
        os.fchmod(fd, mode)
    except OSError as e:
        if e.errno not in (errno.ENOSYS, errno.EOPNOTSUPP, errno.EPERM):
            raise


def keeps_no_locks(error):
    """Whether a lock that could not be taken is refused because its drive keeps no such locks (a
    network share without its lock service)."""
    return error.errno in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS)


class RequestError(Exception):
    """A request the worker refuses; its text is the reply's error message."""


class PlayerFiles:
    """Every change the worker makes to the player's files, made so that a worker ended at any
    moment, or another launcher's worker at work on the same state folder, loses nothing:

    - The state folder is the real one: the worker resolves the folder it is given, and the links
      on the way to it, once at its start. Named through a link that leads nowhere (its drive is
      not connected), round in a loop or to no folder, it is refused with a line that names the
      link, and nothing is made in its place. Once the worker has found it (or made it), it is
      never made again, and only the folder that holds its id (a random one that the worker keeps
      in it, ID_NAME) is taken for it, on whatever drive and under whatever number that comes
      back, or a folder that lost its id and holds the player's state, or the very folder the
      worker has open (see is_found): its id is then written again. When it is gone (its drive
      was taken out, another drive is in its place), every entry is refused with a line that says
      so and what brings it back, until it is back; gone where no drive can have been taken out
      (deleted, or moved), it starts afresh (see afresh_place). The installation records that it
      was made, with its id and its drive, so that no later worker makes it either (see
      made_record), and a run the worker starts on it is handed the folder it checked
      (open_state). What is no folder in its
      own place is refused the same way, and left there. Beneath it, a link where a folder belongs
      (the saves, their backups, the shader cache, the logs) is the player's own: one that leads
      to a folder is followed, one that leads nowhere, round in a loop or to something else is
      refused with a line that names it and what it leads to, and nothing is made in its place. A
      link where a file of the player's data belongs (the settings, a save's files) is refused the
      same way; one where a lock file belongs is moved aside, never followed. What is no link and
      no folder where a folder belongs (a file, a named pipe, a socket) is moved aside to
      .<name>.moved-aside, with a line, wherever the worker reaches or makes a folder (the saves,
      their backups, the shader cache, the logs, the shortcuts). A folder the worker makes is made
      only in a state folder that is there.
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
      mount point, which cannot be renamed) is swapped inside itself (see swap_inside). The
      drive's own entries there (DRIVE_ENTRIES) are no saves: they stay where they are, and no
      backup, restore or import takes or replaces them.
      Before the first rename, a swap writes its record beside the saves (.<saves>.swap): the
      drive and number of what it sets aside and of the copy that takes their place.
      What a worker that ended in the middle left is put right under the player-state lock at
      every entry into the saves (a backup, a restore, an import, a session) and at the next
      start: .old goes back in place when the saves are missing; when the swap's record proves
      that its copy is in their place, the swap is finished (a backup of .old was made before it
      began); otherwise (new saves are there, a game made them meanwhile, or nothing shows whose
      .old it is: an earlier worker's, or the player's own) it may be the only copy of the
      player's saves and is kept as a named backup, with a line. The same holds for a swap
      inside the top of a drive. Set-aside saves that cannot be kept (the backups' drive is
      full, or out of reach) stay where they are, named in a line and in the state, and only a
      restore or an import, which need their place, are refused. .replaced, records and copies
      cut short are removed; a record is only ever a file the worker wrote, and what else stands
      at its name (a folder of the player's) is moved aside with a line (see drop_record).
    - A removal never follows a link: the link goes, never what it leads to.
    - Every change of the saves, their backups and the shader cache, and every session's start,
      holds the player-state lock (byte 0 of <state>/session.lock, which a session and the update
      helper hold too) and byte 1 of the same file, which marks a change under way: byte 1
      is taken first, waiting for another launcher's change to end, then byte 0 without waiting
      (held elsewhere, a game runs). Then the lock of the folder the real saves folder is in,
      which two state folders whose savedata links lead to one folder share. Under these, no
      other worker changes these files, so what a change finds left over is a dead worker's.
    - The saves have one keeper, the runtime's and the worker's: the lock of the real saves
      folder itself (an flock of the folder, where a savedata link leads), which every run holds
      for its whole length. A change takes it too, without waiting: held elsewhere, a game plays
      on these saves (one started from a shell, or through another state folder that shares
      them), and the change is refused with `busy`. The worker hands no lock to the game it
      starts, which takes its own keeper however it was started (through sudo, a launch script,
      a sandbox that clears the environment): the change that starts it makes sure that no run
      holds the keeper as it leaves the saves, lets go of it, and keeps the place of the saves
      locked, shared (handed_place), until the game holds its user folder's lock (which it takes
      after the keeper), so that no other launcher's change of them comes between the two; such
      a change finds the place held shared and is refused at once (STARTING).
      A change of the shader cache alone takes, in place of the saves' locks, the lock a run
      holds on the state folder as its user folder (byte 0 of runtime.lock).
    - A lock that the drive keeps none of (a network share without its lock service: ENOLCK) is
      no lock held elsewhere: the change goes on, after one line that says so; so does one that
      fails for another reason, named as it is.
    - What is answered is what was done: a change that took effect is never answered as failed
      (what cannot be flushed after it stays for the next change), and one that fails before it
      takes effect leaves no new backup. Without saves (a missing or empty saves folder, or one
      that holds only what a change works with or the drive's own entries) there is no backup of
      them."""

    LOCK_NAME = "session.lock"
    SESSION_BYTE, CHANGE_BYTE = 0, 1
    # The lock file a run holds (byte 0) for the whole run on its user folder: the state folder.
    RUN_LOCK_NAME = "runtime.lock"
    # Beside it, the record of the run that holds it (its process, then how it ended), which is
    # that run's while it holds byte 1 of runtime.lock.
    RUN_RECORD_NAME, RECORD_BYTE = "runtime.run", 1
    STARTING = ("Another launcher is starting a game on these saves; try again once that game runs or has "
                "ended.")
    # How long a change, or a session's start, waits for another launcher's change to end.
    CHANGE_WAIT = 30.0
    # The state folder's id, in the state folder itself: it goes wherever the folder goes.
    ID_NAME = ".vardenne-state-id"
    ID_FORM = re.compile(rb"\s*([0-9a-f]{32})\s*").fullmatch
    SETTINGS_NAME = "settings.json"

    def __init__(self, state_dir, say=None, named=None, installation=None):
        self.state_dir = state_dir
        self.named = named or state_dir  # the state folder as the player named it
        self.saves = os.path.join(state_dir, "savedata")
        self.backups = os.path.join(state_dir, "backups")
        self.say = say or (lambda text: None)
        self.record = self.made_record(installation, state_dir)
        # Whether the state folder has been found (or made), whether it is the top of a drive, and
        # its id: from then on it is never made again, and only the folder that holds that id is
        # taken for it. A folder that cannot keep an id (its drive is read-only) is known by its
        # drive and number instead (`found`).
        self.opened = self.top = False
        self.id = self.found = None
        # Where a state folder that is gone starts afresh: the folder above it that shows that no
        # drive can have been taken out (see afresh_place).
        self.afresh = self.drive = None
        self.seen()
        self.held = False  # a change holds the locks
        self.handed_place = None  # the lock of the saves' place that a change kept for the game it starts
        self.unlocked = set()  # the places whose lock could not be kept, said once
        # Set-aside saves that could not be kept as a backup, and why, for the state.
        self.stuck = {}

    def change_busy(self, what="changing the saves"):
        return (f"Another launcher has been {what} for {self.CHANGE_WAIT:g} s and is not done (it may have been "
                "stopped). Try again once it is done, or close that launcher.")

    # Links and stray entries.

    def seen(self):
        """Whether the state folder is there, as it was found: once it has been, the folder that
        holds its id, or the player's folder without it (see is_found), so that nothing else is
        taken for it (the empty folder a drive's top was mounted on, another drive put in there, a
        folder made in its place while its drive was out); before that, a folder in its place, but
        where the record says the state folder was a drive's top, only the folder that holds the
        recorded id, or no id and the player's state (the drive's files copied to another drive
        without the hidden ones, the id deleted), or in a record of an earlier version, without an
        id, a drive that is mounted there, or a folder that holds anything, as the state copied
        from that drive does; see made_record."""
        try:
            fd = os.open(self.state_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return False
        try:
            if self.opened:
                return self.is_found(fd)
            own = self.read_id(fd)
            top = self.mount_point(self.state_dir)
            made = self.made()
            # The recorded id is written again into a folder that lost its own and holds the
            # player's state.
            lost = made is not None and made["id"] and own is None and self.holds_state(fd)
            if self.afresh is None and made is not None and made["top"] and \
                    (own != made["id"] and not lost if made["id"] else not top and not os.listdir(fd)):
                return False
            self.opened, self.top = True, top
            # What a worker ended while it gave the folder its id left there goes.
            self.remove_temporaries(os.path.join(self.state_dir, self.ID_NAME))
            self.id = own or self.give_id(fd, made["id"] if lost else None)
            self.found = self.identity_of(fd)
            self.drive = drive = self.drive_of(self.state_dir, fd)
            if made != {"top": top, "id": self.id, "drive": drive}:
                self.keep_made(top, drive)
            if self.afresh is not None:
                self.say(f"The player state folder {self.state_dir} was gone, and no drive can have been taken out "
                         f"there ({self.afresh} is on the drive it was on): started afresh with an empty one")
                self.afresh = None
            elif lost:
                self.say(self.written_again(own, "it holds the player's settings or saves"))
            return True
        finally:
            os.close(fd)

    def is_found(self, fd):
        """Whether the open folder `fd` is the state folder that was found: the folder that holds
        its id (or of its drive and number, where it could keep none). A folder that lost its id
        (deleted, emptied or damaged) is the player's all the same when it holds their settings or
        saves, and so is the very folder that was found (the same drive, file system and number)
        whatever id it holds now: its id is written there again, with a line."""
        own = self.read_id(fd)
        identity = self.identity_of(fd)
        if self.id and own == self.id:
            self.found = identity  # where it is now (a drive back through another device)
            return True
        if identity == self.found:
            why = "it is the folder the launcher has open"
        elif self.id and own is None and self.holds_state(fd):
            why = "it holds the player's settings or saves"
        else:
            return False
        if self.id:
            if self.give_id(fd, self.id) != self.id:
                self.id = None  # none can be kept there now (a read-only drive): known by its number
            self.say(self.written_again(own, why))
        self.found = identity
        return True

    def written_again(self, own, why):
        """The line that says that the state folder's id was written again."""
        lost = "another id" if own else "lost its id"
        kept = "its id was written there again" if self.id else "its id cannot be written there again"
        return (f"The player state folder {self.state_dir} {lost} ({self.ID_NAME}); it is the player's ({why}), "
                f"and {kept}")

    @staticmethod
    def identity_of(fd):
        """The open folder's drive, file system and number: another drive made afresh at the same
        place through the same device has the same drive and number, but not the same file system."""
        info = os.fstat(fd)
        try:
            system = os.fstatvfs(fd).f_fsid
        except OSError:
            system = None
        return info.st_dev, info.st_ino, system

    def holds_state(self, fd):
        """Whether the open folder `fd` holds the player's state: their settings, or saves."""
        with contextlib.suppress(OSError):
            if stat.S_ISREG(os.stat(self.SETTINGS_NAME, dir_fd=fd, follow_symlinks=False).st_mode):
                return True
        try:
            saves = os.open("savedata", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC | os.O_NONBLOCK, dir_fd=fd)
        except OSError:
            return False
        try:
            return any(not name.startswith(".") and name != "lost+found" for name in os.listdir(saves))
        except OSError:
            return False
        finally:
            os.close(saves)

    def read_id(self, fd):
        """The id that the open folder `fd` holds (ID_NAME, a file: a link there is not followed;
        white space around it is no part of it), or None."""
        try:
            with open_to_read(self.ID_NAME, dir_fd=fd, follow=False) as f:
                found = self.ID_FORM(f.read(64))
        except OSError:
            return None
        return found.group(1).decode() if found else None

    def give_id(self, fd, own=None):
        """Gives the open folder `fd`, which holds no id (none, or an empty or damaged one), a new
        one, or `own` in place of whatever it holds; the id it holds then (another worker's new one,
        when it gave one first), or None when none can be kept there (a read-only drive). Written
        whole before it gets its name: a second name where the drive has them, which never
        replaces another worker's; a rename over what is no id, or is not `own`, and on a drive
        without second names (FAT)."""
        temporary = f".{self.ID_NAME}.{os.urandom(6).hex()}.tmp"
        try:
            made = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                           dir_fd=fd)
        except OSError:
            return None
        try:
            os.write(made, (own or os.urandom(16).hex()).encode() + b"\n")
            os.fsync(made)
            try:
                os.link(temporary, self.ID_NAME, src_dir_fd=fd, dst_dir_fd=fd)
            except OSError:
                there = self.read_id(fd)
                if there is None or own is not None and there != own:
                    os.rename(temporary, self.ID_NAME, src_dir_fd=fd, dst_dir_fd=fd)
            os.fsync(fd)
        except OSError:
            pass
        finally:
            os.close(made)
            with contextlib.suppress(OSError):
                os.unlink(temporary, dir_fd=fd)
        return self.read_id(fd)

    @staticmethod
    def made_record(installation, state_dir):
        """Where the installation keeps the record that the state folder was made, which outlives
        the state folder's drive: None when the installation is inside the state folder (or not
        given), where it would not."""
        if not installation:
            return None
        root = os.path.realpath(installation)
        if root == state_dir or root.startswith(state_dir.rstrip(os.sep) + os.sep):
            return None
        key = hashlib.sha256(os.fsencode(state_dir)).hexdigest()[:16]
        return os.path.join(root, ".vardenne-worker", f"state-folder-{key}.json")

    def made(self):
        """The record that the state folder was made ({"top": whether it was a drive's top when it
        was last found, "id": its id, "drive": the drive it was on, see drive_of; None in a record
        of an earlier version}), or None when there is none, or none that can be read (read
        without waiting on what stands there: a named pipe is none): then a missing state folder
        is made, as at the first start."""
        if self.record is None:
            return None
        try:
            with open_to_read(self.record) as f:
                record = json.loads(f.read(4096).decode("utf-8"))
            own, drive = record.get("id"), record.get("drive")
            if drive is not None and not (isinstance(drive, list) and len(drive) == 2 and
                                          isinstance(drive[0], str) and isinstance(drive[1], int)):
                drive = None
            if record.get("path") == self.state_dir and isinstance(record.get("top"), bool) and \
                    (own is None or isinstance(own, str) and self.ID_FORM(own.encode() + b"\n")):
                return {"top": record["top"], "id": own, "drive": drive}
        except (OSError, ValueError, AttributeError, UnicodeError):
            pass
        return None

    def keep_made(self, top, drive):
        """Records in the installation that the state folder was made, with its id and whether it
        is a drive's top, so that no later worker makes it again while its drive is out, nor takes
        another drive put in its place for it. An installation that cannot keep it (read-only)
        goes without, as before."""
        if self.record is None:
            return
        with contextlib.suppress(OSError):
            os.makedirs(os.path.dirname(self.record), mode=0o700, exist_ok=True)
            record = {"path": self.state_dir, "top": top, "id": self.id, "drive": drive}
            self.write_file(self.record, json.dumps(record).encode("utf-8"))

    @staticmethod
    def mounts():
        """The mounts, in the order they were made: (the folder mounted at, the kind of drive)."""
        unescape = lambda text: re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)  # noqa: E731
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
            lines = [(line.split(), line.partition(" - ")[2].split()) for line in f]
        return [(unescape(fields[4]), (kind or ["?"])[0]) for fields, kind in lines if len(fields) > 4]

    @classmethod
    def drive_of(cls, path, fd=None):
        """The drive a folder is on, as [the folder it is mounted at, its device number]; None when
        that cannot be told."""
        try:
            points = [point for point, _ in cls.mounts()]
            device = os.fstat(fd).st_dev if fd is not None else os.stat(path).st_dev
        except OSError:
            return None
        inside = [p for p in points if path == p or path.startswith(p.rstrip(os.sep) + os.sep)]
        return [max(inside, key=len), device] if inside else None

    def afresh_place(self):
        """The folder that shows that the state folder, which is gone, was deleted or moved, where
        no drive can have been taken out: the nearest one above it that is there, when it is on the
        drive the state folder was on (mounted at the same folder, under the same device number)
        and is no mount point (which may hold another drive of that number); or the top of a drive
        kept in memory (a tmpfs, which a restart empties and nobody takes out) at the same folder.
        None otherwise, and when that drive is not known."""
        drive = self.made_drive
        if drive is None or os.path.lexists(self.state_dir):
            return None
        above = os.path.dirname(self.state_dir)
        while not os.path.isdir(above) or os.path.islink(above):
            if os.path.lexists(above) or above == os.path.dirname(above):
                return None
            above = os.path.dirname(above)
        now = self.drive_of(above)
        if now is None or now[0] != drive[0]:
            return None
        if above != now[0] and now[1] == drive[1] or above == now[0] and self.memory_drive(above):
            return above
        return None

    @classmethod
    def memory_drive(cls, point):
        """Whether the drive mounted at `point` is kept in memory (tmpfs, ramfs)."""
        try:
            kinds = [kind for at, kind in cls.mounts() if at == point]
        except OSError:
            return False
        return bool(kinds) and kinds[-1] in ("tmpfs", "ramfs")

    @property
    def made_drive(self):
        """The drive the state folder was on when it was found, by this worker or an earlier one."""
        if self.opened:
            return self.drive
        made = self.made()
        return made and made["drive"]

    def afresh_step(self):
        """What the player does to start afresh without the state folder that was found: the
        record of it goes, and the next worker takes what is there or makes a new one."""
        if self.record is not None and os.path.lexists(self.record):
            return f"delete {self.record} and reopen the launcher"
        return "reopen the launcher"

    def state_problem(self):
        """Why the state folder cannot be reached: the player named it through a link that leads
        nowhere (its drive is not connected), round in a loop or to no folder; it is gone since it
        was found or made, by this worker or an earlier one, and its drive may have been taken out;
        or what stands in its place is no folder. Each says what brings it back, and how to start
        afresh without it. Empty when it is there, or missing for the first time without such a
        link, or gone where no drive can have been taken out (then it is made, see afresh_place)."""
        self.afresh = None
        if self.seen():
            return ""
        problem = named_folder_problem(self.named)
        if problem:
            return f"The player state folder cannot be reached: {problem}"
        made = self.made()
        if self.opened or made is not None:
            top = self.top if self.opened else made["top"]
            gone = (f"The player state folder cannot be reached: {self.state_dir} is gone (the drive it is on may have "
                    "been taken out)")
            if top and not self.mount_point(self.state_dir):
                # The empty folder the drive was mounted on: only the drive puts it back.
                return (f"{gone}; nothing is made in its place: connect that drive, or, to start afresh without it, "
                        f"{self.afresh_step()}")
            if top:
                # Another drive put in where it was mounted: a later worker takes no other either.
                return (f"{gone}, and the drive in its place is another one, which is not used: connect that drive, "
                        f"or, to use the drive that is there now, {self.afresh_step()}")
            if os.path.isdir(self.state_dir):
                # Another folder, made in its place.
                return (f"{gone}, and the folder in its place is another one, which is not used: connect that "
                        "drive, or reopen the launcher to use the folder that is there now")
            self.afresh = self.afresh_place()
            if self.afresh is not None:
                return ""
            return (f"{gone}; nothing is made in its place: connect that drive, or put the folder back, or, to start "
                    f"afresh without it, make an empty folder {self.state_dir} and reopen the launcher")
        with contextlib.suppress(OSError):
            kind = stray_kind(os.lstat(self.state_dir))
            if kind:
                return (f"The player state folder cannot be made: {self.state_dir} is {kind}; it is left as it is: "
                        "move it out of the folder's place")
        return ""

    def gone(self):
        """Why the state folder that was found is out of reach now (see state_problem); empty
        while it is there, or before it was found."""
        return self.state_problem() if self.opened else ""

    def open_state(self):
        """The state folder, open, checked to be the one found (see seen): for a run to use as
        the worker checked it. Refused as gone otherwise."""
        try:
            fd = os.open(self.state_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            fd = None
        if fd is not None:
            if self.opened and self.is_found(fd):
                return fd
            os.close(fd)
        self.reach_state()
        raise RequestError(f"The player state folder cannot be reached: {self.state_dir} was changed")

    def reach_state(self):
        """Refuses a state folder that cannot be reached, before anything is made in its place."""
        problem = self.state_problem()
        if problem:
            raise RequestError(problem)

    def make_state(self):
        """Makes the state folder when it is missing for the first time; refuses it (see
        state_problem) otherwise."""
        self.reach_state()
        if not self.opened or self.afresh is not None:
            os.makedirs(self.state_dir, mode=0o700, exist_ok=True)
            self.opened = False
            self.seen()

    def reach(self, folder, what):
        """Readies the place of a folder of the player's: a link there that cannot be followed is
        refused, naming it, and nothing is made in its place; what is no link and cannot hold
        anything (a file, a named pipe) is moved aside, with a line."""
        self.clear_place(folder, f"{what} cannot be reached")

    def clear_place(self, folder, refusal):
        """reach, with `refusal` as the beginning of what is answered."""
        problem = folder_link_problem(folder)
        if problem:
            raise RequestError(f"{refusal}: {problem}")
        try:
            kind = stray_kind(os.lstat(folder))
        except FileNotFoundError:
            return
        except OSError as e:
            raise RequestError(f"{refusal}: {os_error_text(e)}")
        if kind:
            try:
                self.move_aside(folder, kind)
            except OSError as e:
                raise RequestError(f"{refusal}: {folder} is {kind} and cannot be moved aside: {reason(e)}")

    def make_folder(self, folder, refusal):
        """Readies the place of a folder of the state folder's as reach does, and makes the folder
        when it is missing, in a state folder that is there: never the state folder with it. A
        failure is answered with a text that begins with `refusal`."""
        self.clear_place(folder, refusal)
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass
        except OSError as e:
            raise RequestError(f"{refusal}: {os_error_text(e)}")

    def clear_file_place(self, path):
        """Readies the place of a file the worker writes whole: what is no file and no link there
        (a folder, a named pipe, a socket) is moved aside, with a line; a link there is replaced
        by the file, and what it leads to is left as it is."""
        with contextlib.suppress(FileNotFoundError):
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode) and not stat.S_ISLNK(info.st_mode):
                self.move_aside(path, entry_kind(path, info))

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
            self.make_state()
            return self.open_lock_file(path)
        except OSError as e:
            raise RequestError(f"the player data lock {path} cannot be opened: {reason(e)}")

    def no_locks(self, path, error):
        """Says once that the lock of `path` cannot be kept, and not because it is held: its drive
        keeps no such locks, or the error says why."""
        if path not in self.unlocked:
            self.unlocked.add(path)
            why = ": its drive keeps no such locks, and" if keeps_no_locks(error) else ", and"
            self.say(f"{path} cannot be locked ({reason(error)}){why} nothing keeps another launcher or run off it; "
                     "this goes on")

    def take(self, fd, byte, wait=0.0, path=None):
        """Takes the lock of one byte of the player-state lock file (or of the lock file `path`
        that `fd` is open on), trying again for `wait` seconds while it is held elsewhere; whether
        it was taken (also when it cannot be for another reason, a drive that keeps no such locks
        say, after a line)."""
        record = lock_record(byte)
        deadline = time.monotonic() + wait
        while True:
            try:
                fcntl.fcntl(fd, fcntl.F_OFD_SETLK, record)
                return True
            except OSError as e:
                if not held_elsewhere(e):
                    self.no_locks(path or os.path.join(self.state_dir, self.LOCK_NAME), e)
                    return True
                if time.monotonic() >= deadline:
                    return False
                time.sleep(0.02)

    def flock_within(self, fd, path, deadline, busy):
        """Takes the flock of `fd` (the open `path`), trying again until `deadline` (a monotonic
        time) while it is held elsewhere, then refusing with `busy`; whether it was taken: False
        on a drive that keeps no such locks, after a line, and the work goes on unlocked."""
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except OSError as e:
                if not held_elsewhere(e):
                    self.no_locks(path, e)
                    return False
                if time.monotonic() >= deadline:
                    raise RequestError(busy)
                time.sleep(0.02)

    def keep_saves(self, busy, kept=None):
        """Takes the keeper of the saves: the lock of the real saves folder itself, without
        waiting, refused with `busy` while a run holds it; the open folder, or None when there is
        nothing to keep (no saves folder yet, or out of reach: the entries say why) or the drive
        keeps no such locks. `kept`, the keeper taken before, is this call's from then on: kept
        while it is still the saves folder's, and closed when a swap put another folder in its
        place."""
        for _ in range(8):
            place = self.saves_place()
            try:
                fd = os.open(place, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            except OSError:
                fd = None
            if fd is not None and kept is not None and os.path.samestat(os.fstat(fd), os.fstat(kept)):
                os.close(fd)
                return kept
            if kept is not None:
                os.close(kept)
                kept = None
            if fd is None:
                return None
            try:
                locked = self.flock_within(fd, place, 0, busy)  # no wait: a run holds it
            except RequestError:
                os.close(fd)
                raise
            if not locked:
                os.close(fd)
                return None
            # Still the saves folder: their link may have been pointed elsewhere meanwhile.
            with contextlib.suppress(OSError):
                if os.path.samestat(os.fstat(fd), os.stat(self.saves_place())):
                    return fd
            os.close(fd)
        return None

    @contextlib.contextmanager
    def changing(self, busy, keep=False, wait=None, saves=True):
        """Holds the locks of a change for the block, after putting right what a change cut short
        left; the block gets the open lock file that holds the player-state lock. Another
        launcher's change is waited for; a game that runs refuses with `busy`. With `keep`, the
        player-state lock stays held after a block that ends without an error, and the caller
        closes the file; so does the lock of the place of the saves, in `handed_place` (None when
        there is none), once no run has taken their keeper meanwhile (else `busy`). Without
        `saves`, the change is of the state folder's own files alone (the shader cache): the
        saves are neither locked nor put right, and a run on the state folder (the lock it holds
        on its user folder) refuses with `busy`."""
        wait = self.CHANGE_WAIT if wait is None else wait
        change = self.open_lock()
        try:
            if not self.take(change, self.CHANGE_BYTE, wait):
                raise RequestError(self.change_busy())
            fd = self.open_lock()
            try:
                if not self.take(fd, self.SESSION_BYTE):
                    raise RequestError(busy)
                saves_lock = self.lock_saves(wait) if saves else None
                keeper = runs = None
                try:
                    if saves:
                        keeper = self.keep_saves(busy)
                    else:
                        runs = self.lock_runs(busy)
                    self.held = True
                    if saves:
                        self.recover()
                    yield fd
                    if keep:
                        # Still free as the block left the saves (a run may have taken them once
                        # a restore swapped them in); keep_saves closes the keeper taken before
                        # when it is no longer theirs.
                        if saves:
                            kept, keeper = keeper, None
                            keeper = self.keep_saves(busy, kept)
                        # Held shared while the game starts: another launcher's change of the
                        # saves is refused at once rather than waiting for the game's start.
                        if saves_lock is not None:
                            with contextlib.suppress(OSError):
                                fcntl.flock(saves_lock, fcntl.LOCK_SH | fcntl.LOCK_NB)
                        self.handed_place, saves_lock = saves_lock, None
                finally:
                    self.held = False
                    for lock in (keeper, runs):
                        if lock is not None:
                            os.close(lock)
                    if saves_lock is not None:
                        os.close(saves_lock)
            except BaseException:
                os.close(fd)
                raise
            if not keep:
                os.close(fd)
        finally:
            os.close(change)

    def lock_runs(self, busy):
        """Takes the lock that a run holds on the state folder as its user folder (byte 0 of
        runtime.lock), without waiting: refused with `busy` while a run holds it. The open lock
        file, whose closing gives it back, or None when no run has made it (or what stands there
        is no file, which a run moves aside). One that this user may only read is asked about; one
        it cannot read at all refuses, as a run may hold it."""
        path = os.path.join(self.state_dir, self.RUN_LOCK_NAME)
        for flags in (os.O_RDWR, os.O_RDONLY):
            try:
                fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
                break
            except OSError as e:
                if e.errno not in (errno.EACCES, errno.EPERM):
                    return None
                if flags == os.O_RDONLY:
                    raise RequestError(f"{busy} (A run of another user may hold {path}, which this user cannot "
                                       f"open: {reason(e)}.)")
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            return None
        if flags == os.O_RDWR:
            if self.take(fd, 0, path=path):
                return fd
            os.close(fd)
            raise RequestError(busy)
        try:
            held = lock_asked(fd, 0)
        finally:
            os.close(fd)
        if held:
            raise RequestError(busy)
        return None

    def run_lock(self):
        """The lock file that a run holds on the state folder as its user folder, opened to ask
        about it (see lock_asked), or None when there is none."""
        try:
            fd = os.open(os.path.join(self.state_dir, self.RUN_LOCK_NAME),
                         os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return None
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            return None
        return fd

    def run_held(self):
        """Whether a run holds the state folder as its user folder now, asked without taking it."""
        fd = self.run_lock()
        if fd is None:
            return False
        try:
            return lock_asked(fd, 0)
        finally:
            os.close(fd)

    def run_record(self):
        """The record a run keeps beside its lock (runtime.run): (its text as it began, "pid <id>
        run <run id>"; the process id; the exit code it ended with, or None while it has not
        ended, or when it was killed), and whether the run that wrote it still holds it (byte 1 of
        runtime.lock), all asked without taking anything; None when there is none."""
        try:
            fd = os.open(os.path.join(self.state_dir, self.RUN_RECORD_NAME),
                         os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            text = os.read(fd, 256).decode("ascii", "replace")
        except OSError:
            return None
        finally:
            os.close(fd)
        found = re.fullmatch(r"(pid (\d+) run [0-9a-f]+)(?: exit (-?\d+)\n)?", text)
        if not found:
            return None
        lock = self.run_lock()
        held = False
        if lock is not None:
            try:
                held = lock_asked(lock, self.RECORD_BYTE)
            finally:
                os.close(lock)
        code = None if found.group(3) is None else int(found.group(3))
        return found.group(1), int(found.group(2)), code, held

    def make_run_places(self):
        """Makes the saves folder and the run's lock file (readable by everyone, as a run makes
        it) where they are missing, so that a run takes them as soon as it starts."""
        if not os.path.lexists(self.saves):
            with contextlib.suppress(OSError):
                os.mkdir(self.saves, 0o700)
        path = os.path.join(self.state_dir, self.RUN_LOCK_NAME)
        if not os.path.lexists(path):
            with contextlib.suppress(OSError):
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
                with contextlib.suppress(OSError):
                    set_mode(fd, 0o644)
                os.close(fd)

    def starting(self, fd):
        """Whether the place of the saves, open in `fd`, is held shared elsewhere: a launcher
        hands the saves over to a game it is starting (see PlayerFiles.changing). Held
        exclusively elsewhere (a change) it is not; free, it is taken here."""
        exclusive, shared = fcntl.LOCK_EX | fcntl.LOCK_NB, fcntl.LOCK_SH | fcntl.LOCK_NB
        try:
            fcntl.flock(fd, exclusive)
            return False  # free
        except OSError:
            pass
        try:
            fcntl.flock(fd, shared)
        except OSError:
            return False  # a change holds it
        # Held shared here too, no change holds it: the one that had it may just have let go.
        try:
            fcntl.flock(fd, exclusive)
            return False
        except OSError:
            fcntl.flock(fd, fcntl.LOCK_UN)
            return True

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
            return os.path.ismount(path) or path in (point for point, _ in PlayerFiles.mounts())
        except OSError:
            return False

    def saves_lock_folder(self):
        """The folder whose lock a change of the saves holds: the one the real saves folder is in,
        where its swaps rename it (the top of a drive too: the saves folder itself is the
        keeper's). Two state folders whose savedata links lead to one folder share it."""
        return os.path.dirname(self.saves_place())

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
                # A place held shared is a game's start, not a change: that is not waited for.
                if self.starting(fd):
                    raise RequestError(self.STARTING)
                if not self.flock_within(fd, folder, deadline, self.change_busy()):
                    return fd  # the state folder's lock stands alone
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
        (.new), the old saves while they are moved out (.out) and once they all are (.old),
        .replaced, and the swap's record (.swap, see record_swap)."""
        name = os.path.basename(saves)
        return {step: os.path.join(saves, f".{name}.{step}") for step in ("new", "out", "old", "replaced", "swap")}

    @staticmethod
    def working(saves):
        """Whether a name in the saves folder `saves` is one a swap inside it works under."""
        name = re.escape(os.path.basename(saves))
        return re.compile(rf"\.{name}\.(new|out|old|replaced|swap|\d+-[0-9a-f]{{8}}\.partial)").fullmatch

    @staticmethod
    def swap_record(saves):
        """Where a swap of the saves folder `saves` beside it keeps its record (see record_swap)."""
        folder, name = os.path.split(saves)
        return os.path.join(folder, f".{name}.swap")

    def record_swap(self, record, old, new):
        """Writes the record of a swap that is about to set the saves `old` aside and put the folder
        `new` in their place (the file `record`, flushed), after a backup of the saves was made:
        the worker's own proof that set-aside saves whose drive and number it names are a finished
        swap's to remove. Without it, set-aside saves are the player's (see recover)."""
        text = json.dumps({"old": list(self.identity(old)), "new": list(self.identity(new))}).encode()
        self.drop_record(record)  # a record left over: it tells of no swap under way
        fd = os.open(record, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            os.write(fd, text)
            os.fsync(fd)
        finally:
            os.close(fd)
        self.sync(os.path.dirname(record))

    def drop_record(self, record):
        """Removes the record of a swap (the file `record`), which is only ever a file the worker
        wrote: what else stands at its name (a folder of the player's) is moved aside, with a
        line, and never removed."""
        self.clear_file_place(record)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(record)

    def proved(self, record, old, new=None):
        """Whether the record of a swap (the file `record`) shows the folder `old` to be what that
        swap set aside and, with `new`, what stands at `new` to be what it put in their place."""
        try:
            fd = os.open(record, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            with open(fd, "rb") as f:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    return False
                told = json.loads(f.read(4096))
            found_old = self.identity(old)
            found_new = self.identity(new) if new is not None else None
            return (found_old is not None and list(found_old) == told["old"] and
                    (new is None or found_new is not None and list(found_new) == told["new"]))
        except (OSError, ValueError, KeyError, TypeError):
            return False

    def swap_places(self):
        places = [self.saves]
        if self.saves_place() != self.saves:
            places.append(self.saves_place())
        return places

    # A backup's copy under way (see reserve and backup_saves): named after its backup's time;
    # a hidden folder of the player's among the backups is never taken for one.
    backup_copy = re.compile(r"\.\d{8}-\d{6}\.\d+-[0-9a-f]{8}\.partial").fullmatch

    @staticmethod
    def copies_beside(saves):
        """The copies for the saves folder `saves` that changes are making (or that were cut short)
        beside it."""
        folder, name = os.path.split(saves)
        copy = re.compile(rf"\.{re.escape(name)}\.\d+-[0-9a-f]{{8}}\.partial").fullmatch
        with contextlib.suppress(OSError):
            return [os.path.join(folder, n) for n in os.listdir(folder) if copy(n)]
        return []

    def outer_leftovers(self):
        """What changes cut short left beside the saves and in the backups: set-aside saves and
        copies under way."""
        found = []
        for saves in self.swap_places():
            found += [p for p in (*self.set_aside(saves), self.swap_record(saves)) if os.path.lexists(p)]
            found += self.copies_beside(saves)
        with contextlib.suppress(OSError):
            found += [os.path.join(self.backups, n) for n in os.listdir(self.backups) if self.backup_copy(n)]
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
        """Under the locks: the saves before a swap that was cut short come back, or go when the
        worker's own record proves that the swap had put its copy in their place (a backup of them
        was made before it began); otherwise set-aside saves are the player's, and are kept as a
        backup, with a line. A swap inside the saves folder is finished or taken back; every other
        leftover goes. Set-aside saves that cannot be kept as a backup stay where they are, named
        in a line, and the entry goes on."""
        assert self.held
        for saves in self.swap_places():
            old, replaced = self.set_aside(saves)
            record = self.swap_record(saves)
            if os.path.lexists(old):
                folder = os.path.dirname(saves)
                if not os.path.lexists(saves):
                    os.rename(old, saves)
                    self.sync(folder)
                elif self.proved(record, old, saves):
                    # Cut short only before the old saves went, as the swap would have removed them.
                    os.rename(old, replaced)
                    self.sync(folder)
                    self.remove(replaced)
                    self.stuck.pop(old, None)
                else:
                    # Nothing proves them a finished swap's: the copy of the change that set them
                    # aside is still beside them (the saves folder was made again meanwhile), or they
                    # are what an earlier worker, a change cut short elsewhere or the player left.
                    why = ("the saves folder was made again meanwhile" if self.copies_beside(saves) else
                           "nothing shows that the saves in their place replaced them")
                    self.keep_or_leave(old, why, replaced)
            self.drop_record(record)
        if self.inside_leftovers():
            self.recover_inside(self.saves_place())
        # Set-aside saves are never among what goes: they went back, or into a backup, above, or
        # stay while they cannot be kept.
        kept = {self.set_aside(saves)[0] for saves in self.swap_places()}
        for path in self.outer_leftovers():
            if path not in kept:
                self.remove(path)

    def keep_or_leave(self, old, why, replaced):
        """keep_as_backup; set-aside saves that cannot be kept stay where they are, named in a line
        and in the state, and the entry goes on."""
        try:
            self.keep_as_backup(old, why, replaced)
            self.stuck.pop(old, None)
            return True
        except RequestError as e:
            self.stuck[old] = str(e)
            self.say(str(e))
            return False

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
        the whole copy (.new) is moved in. The old saves of a finished swap go when the swap's
        record (.swap) proves them its own: a backup of them was made before the swap began;
        otherwise they are the player's, and are kept as a backup. An entry of another set in the
        way (a game that ran meanwhile) is never removed: what cannot go back is kept as a backup,
        and while it cannot be, the rest waits with it for the next change."""
        names = self.inside_names(saves)
        working = self.working(saves)
        for name in os.listdir(saves):
            if name.endswith(".partial") and working(name):
                self.remove(os.path.join(saves, name))
        if os.path.lexists(names["out"]):
            if self.move_entries(names["out"], saves):
                self.keep_or_leave(names["out"], "a game made saves of the same names meanwhile", names["replaced"])
            else:
                os.rmdir(names["out"])
            self.remove(names["new"])
        elif os.path.lexists(names["new"]) and os.path.lexists(names["old"]):
            self.sync(names["new"])
            if not self.move_entries(names["new"], saves):
                os.rmdir(names["new"])
            elif not self.keep_or_leave(names["new"], "a game made saves of the same names meanwhile",
                                        names["replaced"]):
                self.sync(saves)
                return
        else:
            self.remove(names["new"])
        self.sync(saves)
        if os.path.lexists(names["old"]):
            if self.proved(names["swap"], names["old"]):
                os.rename(names["old"], names["replaced"])
            else:
                self.keep_or_leave(names["old"], "nothing shows that the saves in their place replaced them",
                                   names["replaced"])
        self.remove(names["replaced"])
        self.drop_record(names["swap"])
        self.sync(saves)

    def keep_as_backup(self, old, why, replaced):
        """Moves saves that a change cut short set aside (the folder `old`) into a backup of its
        own, with a line that ends with `why`; copied from another drive, they are renamed
        `replaced` before they go. An empty folder is no saves, and goes."""
        folder = os.path.dirname(old)
        what = f"The saves that a change cut short set aside in {old} cannot be kept as a backup, and stay there"
        with contextlib.suppress(OSError):
            if not os.listdir(old):
                os.rmdir(old)
                return
        self.make_folder(self.backups, what)
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        try:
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
                set_mode(f.fileno(), mode)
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
                set_mode(out, stat.S_IMODE(info.st_mode))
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

    def not_saves(self, folder):
        """What in the saves folder `folder` is no save, by name: what a swap inside it works with,
        and at the top of a drive the drive's own entries."""
        working = self.working(folder)
        drive = DRIVE_ENTRIES if self.mount_point(folder) else (lambda name: None)
        return lambda name: bool(working(name) or drive(name))

    def has_saves(self):
        """Whether the saves folder holds anything but what is no save (see not_saves)."""
        not_saves = self.not_saves(self.saves_place())
        try:
            return any(not not_saves(name) for name in os.listdir(self.saves))
        except (FileNotFoundError, NotADirectoryError):
            return False

    def backup_saves(self):
        """A new backup of the saves, named after the time; its path. Without saves there is
        nothing to back up, and the backup is refused."""
        assert self.held
        self.reach(self.saves, "The save data")
        self.reach(self.backups, "The save backups")
        if not self.has_saves():
            raise RequestError(f"The save data cannot be backed up: there are no saves in {self.saves} yet")
        self.make_folder(self.backups, "The save backups cannot be reached")
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        partial = self.copy_folder(self.saves, os.path.join(self.backups, stamp), "The save data cannot be backed up",
                                   self.not_saves(self.saves_place()))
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
        # Set aside by a change cut short, and not kept as a backup: the swap needs their place.
        waiting = sorted(p for p in {self.set_aside(saves)[0], *self.stuck} if os.path.lexists(p))
        if waiting:
            raise RequestError(f"The saves cannot be replaced while the saves that a change cut short set aside in "
                               f"{waiting[0]} stay there; make room for them among the save backups, or move them "
                               "elsewhere")
        inside = self.mount_point(saves)
        # Where the copy is made: beside the saves folder, or in it when it is the top of a drive.
        place = saves if inside else os.path.dirname(saves)
        real = os.path.realpath(source)
        if place == real or place.startswith(real.rstrip(os.sep) + os.sep):
            raise RequestError(f"The saves cannot be replaced: {source} holds the saves folder ({saves}), which cannot "
                               "be copied into itself; choose the folder that the saves to take are in")
        # What stands at savedata now: the player may put a link in its place while the copy is made.
        before = self.identity(self.saves)
        # A drive's own entries are taken neither from the top of a drive nor to one.
        partial = self.copy_folder(source, os.path.join(saves, os.path.basename(saves)) if inside else saves,
                                   "The saves cannot be replaced",
                                   DRIVE_ENTRIES if inside or self.mount_point(real) else None)
        try:
            backup = self.backup_saves() if self.has_saves() else None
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
        fails. A saves folder that cannot be renamed (the top of a drive) is swapped inside. The
        swap's record tells a change that finds it cut short that the saves set aside are its own
        (see recover)."""
        old, replaced = self.set_aside(saves)
        record = self.swap_record(saves)
        folder = os.path.dirname(saves)
        present = expected is not None
        aside = False
        try:
            if present:
                self.record_swap(record, saves, partial)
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
            if not aside:
                with contextlib.suppress(OSError):
                    self.remove(record)
            if e.errno == errno.EBUSY and not aside:
                # The top of a drive that was not seen as one (a bind mount, say): the copy is
                # made again inside it, and swapped there.
                try:
                    inside = self.copy_folder(partial, os.path.join(saves, os.path.basename(saves)),
                                              "The saves cannot be replaced", DRIVE_ENTRIES)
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
                self.remove(record)
                self.sync(folder)

    def swap_inside(self, partial, saves):
        """Puts the copy `partial`, made in the saves folder `saves`, in the place of what the
        folder holds, inside it: the top of a drive cannot be renamed. The whole copy is named
        .new; the old saves are moved into .out one by one (the drive's own entries stay), which is
        named .old once they all are; then the copy's entries are moved in, and .old goes (a backup
        of it was made first). Cut short, the next change takes the old saves back before .old is
        named, and finishes the swap after (recover_inside), by the swap's record (.swap), which
        proves .old its own. A failure before .old is named takes the old saves back, and is marked
        `untouched` when they all are; one after it finishes the swap, which took effect there."""
        names = self.inside_names(saves)
        working = self.working(saves)
        try:
            os.rename(partial, names["new"])
            os.mkdir(names["out"], 0o700)
            self.record_swap(names["swap"], names["out"], names["new"])
            self.sync(saves)
            for name in sorted(os.listdir(saves)):
                if not working(name) and not DRIVE_ENTRIES(name):
                    os.rename(os.path.join(saves, name), os.path.join(names["out"], name))
            self.sync(names["out"])
            self.sync(saves)
            os.rename(names["out"], names["old"])
            self.sync(saves)
        except OSError as e:
            # Judged before anything is put right: once .old is named, the swap is done but for
            # what the recovery finishes below.
            if not os.path.lexists(names["old"]):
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
