#!/usr/bin/env bash
# Usage: scripts/prepare.sh NAME LOG
# Sets up (scripts/setup.sh) and builds the targets that TARGETS names (scripts/build.sh) for the
# script NAME, which runs what they make. Quietly: their output goes to the file LOG, the
# terminal gets one line saying so, and the end of that output only when they fail (exit code 1).
set -euo pipefail
case "${1:-}" in -h | --help) exec "$(dirname "${BASH_SOURCE[0]}")/usage.sh" "${BASH_SOURCE[0]}" ;; esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
name="$1"
log="$2"
mkdir -p "$(dirname "$log")"
echo "$name: setting up and building ${TARGETS:-everything} (output in $log)"
if ! { "$here/setup.sh" && "$here/build.sh"; } >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "$name: the set-up or the build failed; its whole output is in $log" >&2
  exit 1
fi
