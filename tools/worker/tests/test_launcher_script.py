"""scripts/launcher.sh's portable demo installation, with stand-ins for the build (cmake makes
stand-in programs: a runtime that records how it is run and writes a trophy record where the demo
would, and a launcher that records its arguments), driven through the installed stand-in worker as
the launcher would drive it. The scripts run from a copy of the files they use, so that the set-up
they run (its npm stamp in launcher/frontend/node_modules) never touches the checkout."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from test_worker import Worker, trophy_record

REPOSITORY = Path(__file__).resolve().parents[3]

CMAKE = """#!/usr/bin/env bash
# Configuring does nothing; building makes the programs and the demo title's files.
[ "$1" = "--build" ] || exit 0
build="$2"
mkdir -p "$build/src" "$build/launcher" "$build/demo/app0/sce_sys"
printf 'PS4BOOT5' > "$build/demo/demo.boot"
printf '\\0PSF' > "$build/demo/app0/sce_sys/param.sfo"
cat > "$build/src/vardenne-runtime" <<'RUNTIME'
#!/usr/bin/env bash
printf '%s\\n' "$@" > "$RUNTIME_RECORD"
while [ $# -gt 0 ]; do [ "$1" = --user ] && user="$2"; shift; done
store="$user/trophies/TLID40517/NPWR48213_00/user-1"
mkdir -p "$store" && cp "$TROPHY_RECORD" "$store/unlocks.txt"
printf 'pid %s run 1 exit 0\\n' $$ > "$user/runtime.run"
RUNTIME
printf '#!/usr/bin/env bash\\nprintf "%%s\\\\n" "$@" > "$LAUNCHER_RECORD"\\n' > "$build/launcher/Vardenne"
chmod +x "$build/src/vardenne-runtime" "$build/launcher/Vardenne"
"""

# dpkg-query as it answers for installed packages: a status and a name for each one asked about.
DPKG_QUERY = """#!/bin/sh
for word; do case "$word" in -*) ;; *) echo "installed $word" ;; esac; done
"""


class LauncherScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.work = Path(self.tmp.name)

    def checkout(self):
        """A copy of the checkout's files that the launcher script and what it runs use."""
        copy = self.work / "checkout"
        for name in ("scripts/launcher.sh", "scripts/prepare.sh", "scripts/setup.sh", "scripts/build.sh",
                     "tools/worker/vardenne_worker.py", "tools/worker/player_files.py",
                     "launcher/frontend/package.json", "launcher/frontend/package-lock.json"):
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(REPOSITORY / name, copy / name)
        shutil.copytree(REPOSITORY / "scripts" / "packages", copy / "scripts" / "packages")
        return copy

    def test_the_portable_demo_agrees_with_the_demo(self):
        stubs = self.work / "bin"
        stubs.mkdir()
        npm_calls = self.work / "npm-calls"
        # npm stands in for itself: it records how it is run and makes node_modules as "npm ci" does.
        npm = f'#!/bin/sh\necho "$*" >> "{npm_calls}"\nmkdir -p node_modules\n'
        for name, text in [("cmake", CMAKE), ("dpkg-query", DPKG_QUERY), ("npm", npm)]:
            (stubs / name).write_text(text)
            (stubs / name).chmod(0o755)
        checkout = self.checkout()
        build = self.work / "build"
        records = {name: self.work / name for name in ("RUNTIME_RECORD", "LAUNCHER_RECORD", "TROPHY_RECORD")}
        records["TROPHY_RECORD"].write_bytes(trophy_record())
        env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", BUILD_DIR=str(build), JOBS="2",
                   **{name: str(path) for name, path in records.items()})
        ran = subprocess.run(["bash", str(checkout / "scripts" / "launcher.sh"), "--worker-smoke"], env=env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(records["LAUNCHER_RECORD"].read_text(), "--worker-smoke\n")
        # The set-up installed the page's packages as its lock file pins them, into the copy.
        frontend = checkout / "launcher" / "frontend"
        self.assertEqual(npm_calls.read_text(), "ci --no-audit --no-fund --loglevel=error\n")
        self.assertEqual((frontend / "node_modules" / ".vardenne-lock-sha256").read_text().strip(),
                         hashlib.sha256((frontend / "package-lock.json").read_bytes()).hexdigest())

        install = build / "launcher" / "portable"
        state = install / "user" / "vardenne"
        demo = build / "demo"
        worker = Worker(str(state), root=str(install), env={name: str(path) for name, path in records.items()},
                        script=install / "bin" / "vardenne-worker.exe")
        try:
            state_now, _ = worker.call("state.get")
            self.assertEqual(state_now["settings"]["game_dir"], str(demo / "app0"))
            self.assertTrue(state_now["game"]["ready"])
            self.assertEqual(state_now["trophies"], [])

            lines, done = worker.session("verify")
            self.assertEqual(done, [0, "verify", False], lines)
            self.assertEqual(lines[-1], "All 3 files verified\n")
            self.assertFalse(records["RUNTIME_RECORD"].exists(), "verifying started the game")

            lines, done = worker.session("play")
            self.assertEqual(done, [0, "play", False], lines)
            # The demo's user folder is the player state: its save data is where the Saves page
            # looks, and its trophy record where Achievements reads.
            self.assertEqual(records["RUNTIME_RECORD"].read_text().split("\n")[:-1],
                             [str(demo / "demo.boot"), "--app0", str(demo / "app0"), "--user", str(state)])
            state_now, _ = worker.call("state.get")
            self.assertEqual(state_now["saves_dir"], str(state / "savedata"))
            self.assertEqual(state_now["trophies"], [{"id": 1, "unlocked_at": 1767225600}])
        finally:
            self.assertEqual(worker.close(), 0)


if __name__ == "__main__":
    unittest.main()
