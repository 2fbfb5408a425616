#!/usr/bin/env bash
# Runs the test suite of a built tree with CTest and ends with its summary.
# Arguments go to ctest (for example: -L unit, -LE slow, -R Nid).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
