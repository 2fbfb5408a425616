#!/usr/bin/env bash
# Runs the test suite of a built tree with CTest and ends with its summary, then names the
# window grabs that window tests keep for a look (build/**/*_window.png written by this run).
# Arguments go to ctest (for example: -L unit, -LE slow, -R Nid). A chosen test whose program
# the tree does not have yet (one that scripts/demo.sh or scripts/launcher.sh built holds only
# what they run) is built first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"
if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
  echo "test: $build_dir is not a built tree; run scripts/build.sh (or scripts/check.sh) first" >&2
  exit 1
fi
build_dir="$(cd "$build_dir" && pwd)"
cd "$build_dir"
# The chosen tests' programs: the words of their commands that name a file of this tree.
missing="$(ctest --show-only=json-v1 "$@" | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
wanted = set()
for test in json.load(sys.stdin).get("tests", []):
    for word in test.get("command", []):
        path = os.path.realpath(word) if os.path.isabs(word) else ""
        if path.startswith(build + os.sep) and not os.path.exists(path):
            wanted.add(os.path.relpath(path, build))
print(" ".join(sorted(wanted)))
' "$build_dir")"
if [ -n "$missing" ]; then
  echo "test: building the programs of the chosen tests first: $missing"
  BUILD_DIR="$build_dir" TARGETS="$missing" JOBS="$jobs" "$root/scripts/build.sh"
fi
marker="$(mktemp)"
trap 'rm -f "$marker"' EXIT
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 "$@" || status=$?
find "$build_dir" -name '*_window.png' -newer "$marker" -not -path '*/node_modules/*' 2>/dev/null |
    sort | sed 's/^/Window grab kept: /'
exit "$status"
