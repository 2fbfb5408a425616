#!/usr/bin/env bash
# Usage: scripts/demo.sh [runtime options]
# Sets up (scripts/setup.sh), builds the runtime and the demo title into build/ (BUILD_DIR) and
# runs the demo in the runtime's window, under a virtual X server when no X display is set: the
# README's run command. The set-up's and the build's output goes to build/demo-build.log. The
# demo's save and trophies stay in build/demo/user; the run's details and report go to
# build/demo/user/log/gpu.log.
# Further arguments go to the runtime after --app0 and --user (build/src/vardenne-runtime --help
# lists them). Environment: BUILD_DIR (default: build), JOBS (parallel build jobs).
# Exit code: 0 when the demo passed, else the runtime's (build/src/vardenne-runtime --help).
set -euo pipefail
case "${1:-}" in -h | --help) exec "$(dirname "${BASH_SOURCE[0]}")/usage.sh" "${BASH_SOURCE[0]}" ;; esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"

# Only what the demo runs: the runtime and the demo title with its game folder (scripts/check.sh
# builds everything, tests and benchmarks included).
TARGETS="vardenne-runtime demo_app0" "$root/scripts/prepare.sh" demo "$build_dir/demo-build.log"

runtime="$build_dir/src/vardenne-runtime"
demo="$build_dir/demo/demo.boot"
if [ ! -x "$runtime" ] || [ ! -f "$demo" ]; then
  echo "demo: $runtime or $demo is missing after the build; nothing to run" >&2
  exit 1
fi
# The demo opens the game window and shows its own picture in it for 120 frames; the pad reads
# the window's keyboard or a plugged-in gamepad; without an audio device its tone is paced
# silently. The window is an X11 window, as the runtime shows it here: on the X display DISPLAY
# names (a Wayland desktop provides one through XWayland), else under a virtual X server of
# 1920 x 1080. WAYLAND_DISPLAY alone is no display for it.
# Its save, trophy store and what it saw (data/demo.txt) stay under build/demo/user between runs.
# Exit code: 0 when every step answered as expected, else the demo's first wrong step (1 to 47,
# numbered in demo/demo.c) or one of the runtime's own codes, which come after an "ERROR:",
# "STOP:" or "Fault:" line.
run=("$runtime" "$demo" --app0 "$build_dir/demo/app0" --user "$build_dir/demo/user" "$@")
if [ -z "${DISPLAY:-}" ]; then
  echo "demo: no X display (DISPLAY is not set): the window opens on a virtual X server, unseen"
  # It never resets: a server resets when its last client leaves, and would close a connection
  # the runtime opens at that moment (its display check leaves before its window comes).
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "${run[@]}"
fi
exec "${run[@]}"
