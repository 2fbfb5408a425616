#!/usr/bin/env bash
# Sets up, builds and runs the bundled demo title: the README's run command.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

runtime="$build_dir/src/vardenne-runtime"
demo="$build_dir/demo/demo.boot"
if [ ! -x "$runtime" ] || [ ! -f "$demo" ]; then
  echo "demo: the runtime or the demo title is not built yet; nothing to run"
  exit 0
fi
# The demo draws nothing yet, so it runs on the CPU side alone (--cpu-only): no window, so the pad
# reads neutral unless a gamepad is plugged in; without an audio device its tone is paced silently.
# Its save, trophy store and /data/demo.txt stay under build/demo/user between runs.
exec "$runtime" "$demo" --app0 "$build_dir/demo/app0" --user "$build_dir/demo/user" --cpu-only "$@"
