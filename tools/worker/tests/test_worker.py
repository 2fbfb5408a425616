"""The stand-in worker's methods, spoken to over its protocol as the launcher would."""

import fcntl
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[1] / "vardenne_worker.py"


class Worker:
    def __init__(self, state_dir, misbehave=""):
        env = dict(os.environ, VARDENNE_WORKER_MISBEHAVE=misbehave)
        self.process = subprocess.Popen(
            [sys.executable, str(SCRIPT), "--state-dir", state_dir, "--installation-root", state_dir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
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

    def test_requests_it_does_not_understand(self):
        worker = Worker(self.state)
        self.assertEqual(worker.call("no.such"), (None, "unknown method: no.such"))
        self.assertEqual(worker.call("test.echo"), (None, "unknown method: test.echo"),
                         "echo is there only when a test asks for it")
        self.assertEqual(worker.call("session.start", {"mode": "fly"}), (None, "unknown session mode"))
        worker.send_line(b'{"id":7,"method":"settings.set","params":{"values":{"online_token":"hunter2"}')
        self.assertEqual(worker.close(), 0)
        self.assertEqual(worker.stderr, "vardenne-worker: ignored a malformed request line\n")

    def test_session_needs_the_player_state_lock(self):
        fd = os.open(os.path.join(self.state, "session.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
        worker = Worker(self.state)
        self.assertEqual(worker.call("session.start", {"mode": "play"}),
                         (None, "Vardenne is already running or being prepared"))
        os.close(fd)
        result, error = worker.call("session.start", {"mode": "verify"})
        self.assertIsNone(error)
        self.assertTrue(result["logfile"].startswith(os.path.join(self.state, "logs")))
        # A session that runs when the input ends is seen to its end.
        self.assertEqual(worker.close(), 0)
        self.assertEqual([(e["event"], e["data"]) for e in worker.events],
                         [("started", {"mode": "verify"}), ("line", "session verify\n"),
                          ("done", [0, "verify", False])])


if __name__ == "__main__":
    unittest.main()
