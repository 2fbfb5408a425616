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
# The GPU half is not part of the program yet: the demo runs on the CPU side alone.
exec "$runtime" "$demo" --app0 "$build_dir/demo/app0" --user "$build_dir/demo/user" --cpu-only "$@"
