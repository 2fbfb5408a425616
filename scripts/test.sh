#!/usr/bin/env bash
# Runs the test suite of a built tree with CTest and ends with its summary, then names the
# window grabs that window tests keep for a look (build/**/*_window.png written by this run).
# Arguments go to ctest (for example: -L unit, -LE slow, -R Nid).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"
cd "$build_dir"
marker="$(mktemp)"
trap 'rm -f "$marker"' EXIT
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 "$@" || status=$?
find "$build_dir" -name '*_window.png' -newer "$marker" -not -path '*/node_modules/*' 2>/dev/null |
    sort | sed 's/^/Window grab kept: /'
exit "$status"
