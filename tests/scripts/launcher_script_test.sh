#!/usr/bin/env bash
# scripts/launcher.sh --help says that the launcher needs a display, and adds the launcher's own
# options once the launcher is built, without any set-up or build. cmake and dpkg-query are
# stand-ins that record being run.
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build"
for tool in cmake dpkg-query; do
  printf '#!/bin/sh\necho %s >>"$CALLS"\n' "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
fail() { echo "FAIL: $*"; echo "--- calls:"; cat "$work/calls"; echo "--- output:"; cat "$work/out"; exit 1; }
run() { CALLS="$work/calls" PATH="$work/bin:$PATH" BUILD_DIR="$work/build" "$root/scripts/launcher.sh" "$@" >"$work/out" 2>&1; }

: >"$work/calls"
run --help || fail "launcher.sh --help failed"
grep -q "needs an X display" "$work/out" || fail "launcher.sh --help does not say that it needs a display"
grep -q "lists all of the launcher's options too" "$work/out" || fail "launcher.sh --help before a build"
[ ! -s "$work/calls" ] || fail "launcher.sh --help set up or built something"

# A built launcher adds its own list.
mkdir -p "$work/build/launcher"
printf '#!/bin/sh\necho "launcher $*"\n' >"$work/build/launcher/Vardenne"
chmod +x "$work/build/launcher/Vardenne"
run --help || fail "launcher.sh --help with a built launcher failed"
[ "$(tail -n 1 "$work/out")" = "launcher --help" ] || fail "the built launcher's options are not shown"
[ ! -s "$work/calls" ] || fail "launcher.sh --help set up or built something"
echo "launcher script: --help at once, with the built launcher's options"
