#!/usr/bin/env bash
# Usage: scripts/test.sh [ctest options, for example -R <regex>, -L <label>, -LE <label>]
# Runs the test suite of a built tree (BUILD_DIR, default build) with CTest and ends with its
# summary, then names the window grabs that window tests keep for a look (build/**/*_window.png
# written by this run). What the chosen tests need is built first: a tree that scripts/demo.sh or
# scripts/launcher.sh built holds only what they run, and one built before the last change holds
# old programs. JOBS (default: all processors) sets the parallel builds and tests.
set -euo pipefail
case "${1:-}" in -h | --help) exec "$(dirname "${BASH_SOURCE[0]}")/usage.sh" "${BASH_SOURCE[0]}" ;; esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"
if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
  echo "test: $build_dir is not a built tree; run scripts/build.sh (or scripts/check.sh) first" >&2
  exit 1
fi
build_dir="$(cd "$build_dir" && pwd)"
cd "$build_dir"
# What the chosen tests need is built first: every target of each folder whose CTest file lists
# one of them (its programs, and the files beside them that it runs on).
folders="$(ctest --show-only=json-v1 "$@" | python3 -c '
import json, os, re, sys
build = sys.argv[1]
chosen = {test["name"] for test in json.load(sys.stdin).get("tests", [])}
targets = set()
for folder, _, files in os.walk(build):
    if "CTestTestfile.cmake" not in files:
        continue
    with open(os.path.join(folder, "CTestTestfile.cmake"), encoding="utf-8", errors="replace") as listing:
        names = re.findall(r"^add_test\(\[=\[(.*?)\]=\]", listing.read(), re.MULTILINE)
    if chosen.intersection(names):
        relative = os.path.relpath(folder, build)
        targets.add("all" if relative == "." else relative + "/all")
print(" ".join(sorted(targets)))
' "$build_dir")"
if [ -n "$folders" ]; then
  BUILD_DIR="$build_dir" TARGETS="$folders" JOBS="$jobs" "$root/scripts/build.sh"
fi
marker="$(mktemp)"
trap 'rm -f "$marker"' EXIT
status=0
ctest --output-on-failure -j "$jobs" --timeout 900 "$@" || status=$?
find "$build_dir" -name '*_window.png' -newer "$marker" -not -path '*/node_modules/*' 2>/dev/null |
    sort | sed 's/^/Window grab kept: /'
exit "$status"
