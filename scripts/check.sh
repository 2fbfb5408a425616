#!/usr/bin/env bash
# Usage: scripts/check.sh [ctest options]
# Sets up (scripts/setup.sh), builds everything (scripts/build.sh) and runs the whole test suite
# (scripts/test.sh, which the arguments go to): the README's test command, and what CI runs.
set -euo pipefail
case "${1:-}" in -h | --help) exec "$(dirname "${BASH_SOURCE[0]}")/usage.sh" "${BASH_SOURCE[0]}" ;; esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
"$here/build.sh"
"$here/test.sh" "$@"
